#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

// The owner's infrared routes: linking Tuya hubs through the cloud, adding appliances,
// learning, pressing and deleting buttons, deleting hubs and appliances.
namespace th {

// /rapi/admin/smart/del, /tuya, /irdev, /learn, /press and /btndel.
bool irRoute(std::string_view path);
// Runs one of those routes; its own reply object, or nothing when the reply is the admin view
// alone. Throws apiErr (badAction for another path). The Tuya secret of /tuya is handed to
// the key fetch and dropped: never logged, shown or stored.
std::optional<Json> irAPI(const std::string& path, const Json& body);

}  // namespace th
