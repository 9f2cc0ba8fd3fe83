/*
 * Moves hand over pointer and size together and leave the source empty, so a mapping is unmapped
 * once, by the view that ends up holding it.
 */
#include "platform/section_view.h"

#include <utility>

namespace sessionlink::platform {

SectionView::SectionView() = default;

SectionView::~SectionView() {
    Close();
}

SectionView::SectionView(SectionView&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}

SectionView& SectionView::operator=(SectionView&& other) noexcept {
    if (this != &other) {
        // Unmaps the current view first; overwriting the pointer would leak it.
        Close();
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

void SectionView::Close() {
    if (data != nullptr) Unmap(data, size);
    data = nullptr;
    size = 0;
}

}  // namespace sessionlink::platform
