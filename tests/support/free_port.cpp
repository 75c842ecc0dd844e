/*
 * Draws random loopback candidates and tests each by binding a throwaway socket, which is closed
 * before the number is returned, so nothing holds the port until the caller binds it.
 */
#include "tests/support/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <stdexcept>

namespace testkit {

namespace {

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int FreePort() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(15000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port;
    {
      // The generator is shared by every caller, so draws take turns; the probing runs unlocked.
      std::lock_guard lock(mu);
      port = pick(rng);
    }
    if (PortFree(port)) return port;
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace testkit
