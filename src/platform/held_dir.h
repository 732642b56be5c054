#pragma once
// A directory opened once by its path and kept open, for callers that open files below it on every
// call: the walk from / to it and the open of the directory itself were a good part of a small read.
// The descriptor stands for the path only while the directory is still there:
//  - moved away (or the watch's queue overflowed): told by inotify, one non-blocking read per use,
//    after which the path is opened again;
//  - removed: a removed directory holds nothing, so every lookup below it fails; a caller whose
//    lookup fails asks for a fresh descriptor (`reopen`) and tries once more.
// Without inotify (no instance could be made) every use opens the path, as an unheld directory;
// so does the first use, which holds nothing.
// Thread-safe: a descriptor handed out stays open for as long as its holder keeps it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/confined.h"

namespace halvenor::platform {

class HeldDir {
  public:
    explicit HeldDir(std::string path);
    HeldDir(const HeldDir&) = delete;
    HeldDir& operator=(const HeldDir&) = delete;

    struct Handle {
        std::shared_ptr<const Fd> fd;  // null when the path could not be opened
        int error = 0;                 // -errno then
        bool fresh = false;            // opened by path for this call: a retry would change nothing
        int get() const { return fd ? fd->get() : error; }
    };
    // The directory's descriptor: the held one while it still stands for the path, else opened now.
    Handle get();
    // Opened by path now (after a lookup below the held one failed), and held from then on.
    Handle reopen();

  private:
    Handle open_locked();

    const std::string path_;
    std::mutex mutex_;
    std::shared_ptr<const Fd> held_;
    std::uint64_t generation_ = 0;  // of the moves seen when held_ was opened
    std::atomic<bool> used_{false};
};

}  // namespace halvenor::platform
