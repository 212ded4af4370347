#pragma once
#include <string>

#include "base/json.h"

// The owner's routes of the on-box captioner: its status, switching it on or off, the model
// choice and acceptance, and removing the downloaded model.
namespace th {

// The status object every route answers with.
Json nasAIStatus();
// "/rapi/admin/nasai", "/save", "/remove"; badAction for any other path. A failed write of
// the settings or removal of the model folder is thrown as a plain error.
Json nasAIAdminAPI(const std::string& path, const Json& body);

}  // namespace th
