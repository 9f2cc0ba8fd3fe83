#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/posix/unique_fd.h"
#include "platform/status.h"

namespace sessionlink::platform::posix {

// The directory that holds this user's named objects, one file per name.
//
// Where: the directory named by the environment variable
// SESSIONLINK_NAMESPACE_DIR when set (tests give each run its own), else
// /dev/shm/sessionlink-<euid>. The last component is made with mode 0700 if
// missing. It must be a real directory (not a symbolic link) owned by this
// user with no group or other permission bits; anything else fails every
// call with kAccessDenied, and nothing in it is touched. A path that cannot
// hold such a directory (relative, or under a parent that is missing or no
// directory) fails every call with kNamespaceInvalid, and nothing is made.
//
// Names: a name's file is its bytes with every byte outside [A-Za-z0-9_-]
// written as '%' and two upper-case hex digits, so no name reaches outside
// the directory ('/' and '.' are encoded) and no two names share a file.
// When that would exceed one file-name component, the file is '~' and a
// 128-bit hash of the name; the full name is kept in the object's header and
// compared on every open, so a hash collision fails instead of aliasing.
// Names the library makes never start with '.', which the layer keeps for
// itself.
class NamespaceDir {
  public:
    static constexpr const char* kPathVariable = "SESSIONLINK_NAMESPACE_DIR";

    // An open directory's descriptor. The process's registry of directories
    // shares it with every object made or opened in it, which unlinks its
    // file through it when it closes: it is closed with the last of them,
    // so it stays valid for as long as anyone may use it.
    class Descriptor {
      public:
        explicit Descriptor(UniqueFd descriptor)
            : fd(descriptor.Get()), owned(std::move(descriptor)) {}
        const int fd;

      private:
        UniqueFd owned;  // closes fd with the last Ref
    };
    using Ref = std::shared_ptr<const Descriptor>;

    // The directory as configured now, after checking that it is still
    // private to this user (one fstat). Its first use in the registry opens
    // it and reclaims the dead objects left in it (Sweep).
    static Status Get(Ref& dir);
    // The directory as configured now, opened for reading only: not made,
    // not registered, not swept (for tools that only look). kOk and no
    // descriptor when it does not exist; kAccessDenied when it is not
    // private to this user; kNamespaceInvalid as for Get; kNoResources when
    // out of descriptors.
    static Status OpenExisting(UniqueFd& fd);
    // Empties the registry (the library's unload): a directory no object
    // uses is closed now, one still in use with its last object. A later Get
    // opens it again.
    static void Release();
    // The directory's path as configured now.
    static std::string Path();
    // A name's file name; false when the name is empty or too long.
    static bool EncodeName(const char* name, std::string& fileName);
    // Reclaims every object in the directory whose holders have all gone.
    static void Sweep(const Ref& dir);
};

}  // namespace sessionlink::platform::posix
