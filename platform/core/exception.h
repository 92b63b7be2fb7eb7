#pragma once
// An exception with a name and a reason, raised for contract violations.
#include <exception>
#include <string>

namespace platform {

class Exception : public std::exception {
public:
    Exception(std::string name, std::string reason);
    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }
    // "<name>: <reason>"
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string name_;
    std::string reason_;
    std::string what_;
};

}  // namespace platform
