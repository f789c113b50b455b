#pragma once
// A real forward proxy for tests of the launcher behind one: Debian's squid,
// started from a Windows test under Wine on a free loopback port with a
// minimal configuration in a fresh Unix temporary folder, its access log
// readable. It forwards plain http and tunnels https (CONNECT) to any port;
// with `require_authentication` it answers every request with 407. It also
// ends by itself after three minutes, so that a crashed test leaks nothing
// for long.
//
// SystemProxy sets the current user's proxy the way a Windows player does:
// the Internet Settings of the registry (the connection settings blob that
// WinHTTP reads, and the ProxyEnable/ProxyServer/ProxyOverride values the
// settings page writes beside it), through reg.exe, and takes it back.

#include <cstdint>
#include <string>

namespace kaldo::test {

class ForwardProxy {
 public:
  explicit ForwardProxy(bool require_authentication = false);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // Empty when the proxy accepts connections; otherwise why it does not
  // (the test skips with it).
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }
  // "<host>:<port>" for a player's setting. Wine's WinHTTP takes a proxy
  // whose name is the server's own name for no proxy at all, so a test
  // names it differently from its server: "localhost" for servers on
  // 127.0.0.1, "127.0.0.1" for servers on localhost.
  std::string address(const std::string& host) const;
  // The access log so far, one line per request, without the lines of the
  // connections that only probed whether squid was listening. squid writes
  // a line when its transaction ends: a tunnel that WinHTTP keeps open for
  // the next request shows only after stop().
  std::string accessLog() const;
  // Ends squid (which closes its tunnels and logs them) and waits for it.
  void stop();

 private:
  std::string unix_dir_;
  std::wstring dir_;
  std::uint16_t port_ = 0;
  std::string failure_;
  bool started_ = false;
};

class SystemProxy {
 public:
  // proxy as the player types it ("127.0.0.1:3128"); bypass as the
  // exceptions field holds it ("<-loopback>" sends loopback through it).
  SystemProxy(const std::string& proxy, const std::string& bypass);
  ~SystemProxy();  // removes what it set
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace kaldo::test
