#include "portmap/libs/natpmp_client.h"

#include <arpa/inet.h>
#include <natpmp.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/default_gateway.h"

namespace zc::portmap {

namespace {

std::string natpmp_error(int r) {
  switch (r) {
    case NATPMP_ERR_CANNOTGETGATEWAY:
      return "no default gateway";
    case NATPMP_ERR_RECVFROM:
      return "receiving the answer failed";
    case NATPMP_ERR_NOTAUTHORIZED:
      return "the gateway refused the mapping (not authorised)";
    case NATPMP_ERR_NETWORKFAILURE:
      return "the gateway has no external address";
    case NATPMP_ERR_OUTOFRESOURCES:
      return "the gateway has no room for the mapping";
    case NATPMP_ERR_UNSUPPORTEDOPCODE:
    case NATPMP_ERR_UNSUPPORTEDVERSION:
    case NATPMP_ERR_NOGATEWAYSUPPORT:
      return "the gateway does not speak NAT-PMP (nothing listens at its port 5351)";
    default:
      return "error " + std::to_string(r);
  }
}

class NatPmpClient final : public GatewayClient {
 public:
  const char* name() const override { return "natpmp"; }
  std::string last_error() const override { return m_error; }

  std::optional<GatewayMapping> map(uint16_t port, uint32_t lifetime_s) override {
    // One socket per exchange: a late answer to the first (it is resent)
    // cannot be taken for the second's.
    natpmpresp_t r{};
    char ip[INET_ADDRSTRLEN] = {};
    {
      Session s;
      if (!open(s) ||
          !exchange(s, sendpublicaddressrequest(&s.n), NATPMP_RESPTYPE_PUBLICADDRESS, r))
        return std::nullopt;
      inet_ntop(AF_INET, &r.pnu.publicaddress.addr, ip, sizeof ip);
    }
    Session s;
    if (!open(s) ||
        !exchange(s, sendnewportmappingrequest(&s.n, NATPMP_PROTOCOL_UDP, port, port, lifetime_s),
                  NATPMP_RESPTYPE_UDPPORTMAPPING, r))
      return std::nullopt;
    if (r.pnu.newportmapping.mappedpublicport == 0) {
      m_error = "the gateway granted no port";
      return std::nullopt;
    }
    return GatewayMapping{ip, r.pnu.newportmapping.mappedpublicport, port,
                          r.pnu.newportmapping.lifetime};
  }

  bool unmap(const GatewayMapping& m) override {
    Session s;
    if (!open(s)) return false;
    natpmpresp_t r{};
    // Lifetime 0 and external port 0 delete the host's mapping of that port.
    return exchange(s, sendnewportmappingrequest(&s.n, NATPMP_PROTOCOL_UDP, m.internal_port, 0, 0),
                    NATPMP_RESPTYPE_UDPPORTMAPPING, r);
  }

 private:
  struct Session {
    natpmp_t n{};
    bool open = false;
    ~Session() {
      if (open) closenatpmp(&n);
    }
  };

  bool open(Session& s) {
    const std::optional<uint32_t> gw = platform::default_ipv4_gateway();
    if (!gw) {
      m_error = "no default gateway";
      return false;
    }
    const int r = initnatpmp(&s.n, 1, *gw);
    if (r < 0) {
      m_error = natpmp_error(r);
      return false;
    }
    s.open = true;
    return true;
  }

  // Waits for the answer of the request just sent, kNatPmpWaitMs at most.
  bool exchange(Session& s, int sent, uint16_t type, natpmpresp_t& out) {
    if (sent < 0) {
      m_error = natpmp_error(sent);
      return false;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kNatPmpWaitMs);
    for (;;) {
      const int r = readnatpmpresponseorretry(&s.n, &out);
      if (r == 0) {
        if (out.type != type) {
          m_error = "the gateway answered another request";
          return false;
        }
        if (out.resultcode != 0) {
          m_error = "the gateway answered result " + std::to_string(out.resultcode);
          return false;
        }
        return true;
      }
      if (r != NATPMP_TRYAGAIN) {
        m_error = natpmp_error(r);
        return false;
      }
      const Clock::time_point now = Clock::now();
      if (now >= end) {
        m_error = "the gateway did not answer within " + std::to_string(kNatPmpWaitMs) + " ms";
        return false;
      }
      timeval tv{};
      if (getnatpmprequesttimeout(&s.n, &tv) < 0) tv = {0, 100'000};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      const long long want = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
      // poll, not select: the host may hold more descriptors than an fd_set.
      pollfd p{s.n.s, POLLIN, 0};
      poll(&p, 1,
           static_cast<int>(std::clamp<long long>(std::min<long long>(want, left), 1, 1000)));
    }
  }

  std::string m_error;
};

}  // namespace

std::unique_ptr<GatewayClient> make_natpmp_client() { return std::make_unique<NatPmpClient>(); }

}  // namespace zc::portmap
