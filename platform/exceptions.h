#pragma once
// The exception family of the runtime. Every error is an exception carrying a formatted message;
// there are no error codes. The texts of the platform errors are fixed: callers and users match on them.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vbm::platform {

// The general exception class: internal consistency errors are raised with it directly.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// A whole-buffer read got fewer bytes than asked for.
class ReadError : public Exception {
public:
    ReadError() : Exception("Stream read error") {}
};

// A whole-buffer write could not place every byte.
class WriteError : public Exception {
public:
    WriteError() : Exception("Stream write error") {}
};

// An index outside a list's bounds, a capacity below the count, or a refused duplicate.
class ListError : public Exception {
public:
    explicit ListError(const std::string& message) : Exception(message) {}
    static ListError IndexOutOfBounds(int64_t index);
};

// A value outside the range of the type that must hold it (a 64-bit size given to a 32-bit stream).
class RangeError : public Exception {
public:
    RangeError() : Exception("Range check error") {}
};

// Text that is not a valid number where one is required.
class ConvertError : public Exception {
public:
    explicit ConvertError(const std::string& message) : Exception(message) {}
};

// A file could not be opened; the message names the file and the reason.
class FileOpenError : public Exception {
public:
    explicit FileOpenError(const std::string& message) : Exception(message) {}
};

// A file could not be created; the message names the file and the reason.
class FileCreateError : public Exception {
public:
    explicit FileCreateError(const std::string& message) : Exception(message) {}
};

}  // namespace vbm::platform
