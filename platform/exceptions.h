#pragma once
// The exception family of the runtime. Every error is an exception carrying a formatted message;
// there are no error codes. The texts of the platform errors are fixed: callers and users match on them.

#include <cstdint>
#include <stdexcept>
#include <string>

// The general exception class: internal consistency errors are raised with it directly.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// A whole-buffer read got fewer bytes than asked for.
class EReadError : public Exception {
public:
    EReadError() : Exception("Stream read error") {}
};

// A whole-buffer write could not place every byte.
class EWriteError : public Exception {
public:
    EWriteError() : Exception("Stream write error") {}
};

// An index outside a list's bounds, a capacity below the count, or a refused duplicate.
class EListError : public Exception {
public:
    explicit EListError(const std::string& message) : Exception(message) {}
    static EListError IndexOutOfBounds(int64_t index);
};

// A value outside the range of the type that must hold it (a 64-bit size given to a 32-bit stream).
class ERangeError : public Exception {
public:
    ERangeError() : Exception("Range check error") {}
};

// Text that is not a valid number where one is required.
class EConvertError : public Exception {
public:
    explicit EConvertError(const std::string& message) : Exception(message) {}
};

// A file could not be opened; the message names the file and the reason.
class EFOpenError : public Exception {
public:
    explicit EFOpenError(const std::string& message) : Exception(message) {}
};

// A file could not be created; the message names the file and the reason.
class EFCreateError : public Exception {
public:
    explicit EFCreateError(const std::string& message) : Exception(message) {}
};
