#pragma once
// What the logic asks of the window besides the tree and the editor: confirmations and long
// operations. The window shows real boxes and a busy state; tests answer in code.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vbm::app {

enum class ConfirmAnswer { Yes, No, Cancel };

// Counters a long operation advances while it runs, read by the window to show progress. They may
// be read from another thread than the one that writes them.
struct Progress {
    std::atomic<int64_t> items{0};
    std::atomic<int64_t> bytes{0};
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Caption, text, a question icon and Yes, No, Cancel; closing the box answers Cancel.
    virtual ConfirmAnswer Confirm(const std::string& caption, const std::string& text) = 0;
    // Runs work to its end with the window disabled and the busy cursor shown, both restored in
    // every case; an exception from work reaches the caller. Work touches no widget.
    virtual void RunBusy(const std::string& caption, const std::function<void(Progress&)>& work) = 0;
};

}  // namespace vbm::app
