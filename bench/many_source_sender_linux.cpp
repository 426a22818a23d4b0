/*
 * A nonblocking UDP socket bound to every local address, whose sends choose their source address
 * per datagram through IP_PKTINFO; replies to any of those sources land back on this one socket.
 */
#include "bench/many_source_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sondaline {

ManySourceSender::~ManySourceSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool ManySourceSender::open(std::string& error) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the system choose the port; the wildcard address is what lets replies to every
  // 127.x source reach this socket.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool ManySourceSender::send(uint8_t second, uint8_t third, uint8_t fourth, uint16_t port,
                            std::span<const uint8_t> datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  iovec data{const_cast<uint8_t*>(datagram.data()), datagram.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // ipi_spec_dst sets the outgoing datagram's source address: second 3, third 0, fourth 7 send
  // from 127.3.0.7.
  info.ipi_spec_dst.s_addr =
      htonl((127u << 24) | (uint32_t{second} << 16) | (uint32_t{third} << 8) | fourth);
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  // A short or failed send, such as a full send buffer on this nonblocking socket, returns false.
  return ::sendmsg(fd_, &message, 0) == static_cast<ssize_t>(datagram.size());
}

uint64_t ManySourceSender::drain() {
  uint64_t count = 0;
  // Reads until recv fails, normally because the queue is empty; larger datagrams are cut to 2048
  // bytes but still counted.
  char buffer[2048];
  while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
  return count;
}

}  // namespace sondaline
