/*
 * Builds errors whose user info starts out as a JSON object: null or an array becomes an empty
 * object. The field is public and can change later, so description() checks it again.
 */
#include "platform/core/error.h"

namespace platform {

Error::Error(std::string domain_, long code_, nlohmann::json userInfo_)
    : domain(std::move(domain_)), code(code_), userInfo(std::move(userInfo_)) {
    if (!userInfo.is_object()) userInfo = nlohmann::json::object();
}

std::string Error::description() const {
    if (userInfo.is_object()) {
        auto it = userInfo.find(kLocalizedDescriptionKey);
        if (it != userInfo.end() && it->is_string()) return it->get<std::string>();
    }
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

}  // namespace platform
