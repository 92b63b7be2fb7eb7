/*
 * Joins the what() text once, from members initialized before it.
 */
#include "platform/core/exception.h"

namespace platform {

Exception::Exception(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)), what_(name_ + ": " + reason_) {}

}  // namespace platform
