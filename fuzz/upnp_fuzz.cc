// A gateway's device description and control replies as the port mapping reads them.
#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/libp2p/natmap.h"

using namespace th::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto ctl = parseIgdDescription(in, "http://10.1.0.1:5000/rootDesc.xml"))
    assert(ctl->controlURL.rfind("http://", 0) == 0);
  (void)soapValue(in, "NewExternalIPAddress");
  (void)soapErrorCode(in);
  return 0;
}
