// Lines of text for the user: status lines on standard output, errors on
// standard error. Every line is written whole and at once (not buffered),
// also when the stream is a pipe or a file.
#pragma once

#include <string_view>

namespace camera {

class Output {
public:
    virtual ~Output() = default;
    // One line of UTF-8 text without its line end.
    virtual void line(std::string_view text) = 0;
    virtual void error_line(std::string_view text) = 0;
};

// The process's standard output and standard error. On Windows a console gets
// the text as UTF-16 (so it shows whatever the console's code page); a
// redirected stream gets UTF-8 with CR LF line ends. Elsewhere UTF-8 with LF.
Output& console();

// Ends the process at once with this status, without running destructors or
// exit handlers while other threads may still use what they would destroy.
[[noreturn]] void end_process(int status);

}  // namespace camera
