#pragma once

#include <cstddef>

namespace sessionlink::platform {

// A mapped view of a whole section (see Section::Map). Data() and Size() are
// null and 0 while the view holds nothing.
//
// Size() is the real mapped size: the section's size rounded up to whole
// pages. Every byte up to Size() is shared with the other views, so a reader
// bounds what it reads by Size(), never by a length written in the section by
// another process.
class SectionView {
  public:
    SectionView();
    ~SectionView();
    SectionView(SectionView&& other) noexcept;
    SectionView& operator=(SectionView&& other) noexcept;

    unsigned char* Data() const { return data; }
    size_t Size() const { return size; }
    bool Valid() const { return data != nullptr; }
    // Unmaps; the section lives on while other handles or views hold it.
    void Close();

  private:
    friend class Section;
    // The backend's unmap of a view that Section::Map made with this start
    // and size; the rest of the class is the same on every backend.
    static void Unmap(unsigned char* data, size_t size);

    unsigned char* data = nullptr;
    size_t size = 0;
};

}  // namespace sessionlink::platform
