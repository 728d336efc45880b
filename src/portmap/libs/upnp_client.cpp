#include "portmap/libs/upnp_client.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>
#include <string>

namespace zc::portmap {

namespace {

constexpr const char* kDescription = "zelkora-conn";
// UPnP's answer when the router keeps only leases without an end.
constexpr int kOnlyPermanentLeases = 725;
// The external port is held by another host.
constexpr int kConflict = 718;

std::string upnp_error(const char* what, int r) {
  const char* text = strupnperror(r);
  return std::string(what) + " failed: " + (text ? text : std::to_string(r));
}

class UpnpClient final : public GatewayClient {
 public:
  ~UpnpClient() override { forget(); }
  const char* name() const override { return "upnp"; }
  std::string last_error() const override { return m_error; }

  std::optional<GatewayMapping> map(uint16_t port, uint32_t lifetime_s) override {
    if (!m_found && !discover()) return std::nullopt;
    char ext_ip[40] = {};
    int r = UPNP_GetExternalIPAddress(m_urls.controlURL, m_data.first.servicetype, ext_ip);
    if (r != UPNPCOMMAND_SUCCESS) {
      m_error = upnp_error("GetExternalIPAddress", r);
      forget();  // the router may have moved: discover again next time
      return std::nullopt;
    }
    const std::string p = std::to_string(port);
    std::string lease = std::to_string(lifetime_s);
    r = add(p, p, lease);
    if (r == kOnlyPermanentLeases) {
      lease = "0";
      r = add(p, p, lease);
    }
    uint16_t external = port;
    if (r == kConflict) {
      // Another host holds the port: any free one the router picks (IGD v2).
      char reserved[8] = {};
      r = UPNP_AddAnyPortMapping(m_urls.controlURL, m_data.first.servicetype, p.c_str(), p.c_str(),
                                 m_lan, kDescription, "UDP", nullptr, lease.c_str(), reserved);
      if (r == UPNPCOMMAND_SUCCESS) external = static_cast<uint16_t>(std::atoi(reserved));
    }
    if (r != UPNPCOMMAND_SUCCESS || external == 0) {
      m_error = upnp_error("AddPortMapping", r);
      return std::nullopt;
    }
    return GatewayMapping{ext_ip, external, port, static_cast<uint32_t>(std::stoul(lease))};
  }

  bool unmap(const GatewayMapping& m) override {
    if (!m_found) return false;
    const int r = UPNP_DeletePortMapping(m_urls.controlURL, m_data.first.servicetype,
                                         std::to_string(m.external_port).c_str(), "UDP", nullptr);
    if (r != UPNPCOMMAND_SUCCESS) m_error = upnp_error("DeletePortMapping", r);
    return r == UPNPCOMMAND_SUCCESS;
  }

 private:
  int add(const std::string& ext, const std::string& in, const std::string& lease) {
    return UPNP_AddPortMapping(m_urls.controlURL, m_data.first.servicetype, ext.c_str(), in.c_str(),
                               m_lan, kDescription, "UDP", nullptr, lease.c_str());
  }

  bool discover() {
    int err = 0;
    // Routers answer a search for the gateway device itself; one type keeps
    // the wait at one listening period (each further type costs another).
    static const char* const kTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                         nullptr};
    UPNPDev* list = upnpDiscoverDevices(kTypes, kUpnpDiscoverMs, nullptr, nullptr,
                                        UPNP_LOCAL_PORT_ANY, 0, 2, &err, 0);
    if (!list) {
      m_error = err == UPNPDISCOVER_SUCCESS ? "no router answered discovery"
                                            : "discovery failed (" + std::to_string(err) + ")";
      return false;
    }
    std::memset(m_lan, 0, sizeof m_lan);
    const int r = UPNP_GetValidIGD(list, &m_urls, &m_data, m_lan, sizeof m_lan);
    freeUPNPDevlist(list);
    if (r != 1) {
      if (r != 0) FreeUPNPUrls(&m_urls);
      m_error = r == 0   ? "no internet gateway device found"
                : r == 2 ? "the gateway reports no connection"
                         : "no gateway among the devices";
      return false;
    }
    m_found = true;
    return true;
  }

  void forget() {
    if (m_found) FreeUPNPUrls(&m_urls);
    m_found = false;
  }

  bool m_found = false;
  UPNPUrls m_urls{};
  IGDdatas m_data{};
  char m_lan[64] = {};
  std::string m_error;
};

}  // namespace

std::unique_ptr<GatewayClient> make_upnp_client() { return std::make_unique<UpnpClient>(); }

}  // namespace zc::portmap
