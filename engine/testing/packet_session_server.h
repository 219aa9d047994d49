// The server side of the UDP packet encodings for the test proxy servers (packet_encoding.h
// describes both): after a VMess or VLESS header, the client stream carries datagrams for many
// destinations, which go out of one UDP socket on loopback; replies come back tagged with their
// source. A VMess stream yields one datagram per read; a VLESS stream frames each with a u16
// length (`lengthPrefixed`). Header-only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/wire/socksaddr_wire.h"
#include "engine/wire/stream_reader.h"
#include "engine/testing/destination_relay.h"

namespace engine::testkit {

namespace detail {

inline asio::awaitable<std::optional<std::string>> readDatagram(adapter::Stream& client,
                                                                adapter::StreamReader& reader,
                                                                bool lengthPrefixed) {
  if (!lengthPrefixed) {
    std::string buf(65536, '\0');
    std::size_t n = co_await client.readSome(boost::asio::buffer(buf));
    if (n == 0) co_return std::nullopt;
    buf.resize(n);
    co_return buf;
  }
  if (!co_await reader.fill(2, true)) co_return std::nullopt;
  std::size_t len = std::size_t(reader.data()[0]) << 8 | reader.data()[1];
  reader.consume(2);
  co_await reader.fill(len);
  std::string d(reinterpret_cast<const char*>(reader.data()), len);
  reader.consume(len);
  co_return d;
}

inline asio::awaitable<void> writeDatagram(adapter::Stream& client, std::string d,
                                           bool lengthPrefixed) {
  if (lengthPrefixed) d.insert(0, std::string{char(d.size() >> 8), char(d.size() & 0xFF)});
  co_await client.writeAll(boost::asio::buffer(d));
}

inline std::shared_ptr<boost::asio::ip::udp::socket> loopbackUdp(boost::asio::any_io_executor ex) {
  return std::make_shared<boost::asio::ip::udp::socket>(
      ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
}

}  // namespace detail

// packetaddr: each datagram opens with family (1 IPv4, 2 IPv6), address and port.
inline asio::awaitable<void> servePacketAddr(adapter::Stream& client, bool lengthPrefixed) {
  auto ex = client.executor();
  auto sock = detail::loopbackUdp(ex);
  auto reader = std::make_shared<adapter::StreamReader>(client, 70000);
  std::function<asio::awaitable<void>()> up = [&client, sock, reader,
                                               lengthPrefixed]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await detail::readDatagram(client, *reader, lengthPrefixed);
      if (!d) break;
      if (d->size() < 7 || ((*d)[0] != 1 && (*d)[0] != 2)) throw std::runtime_error("bad packet");
      std::size_t len = (*d)[0] == 1 ? 4 : 16;
      boost::asio::ip::address addr;
      if (len == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), d->data() + 1, 4);
        addr = boost::asio::ip::address_v4(b);
      } else {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), d->data() + 1, 16);
        addr = boost::asio::ip::address_v6(b);
      }
      uint16_t port = uint16_t(uint8_t((*d)[1 + len]) << 8 | uint8_t((*d)[2 + len]));
      co_await sock->async_send_to(boost::asio::buffer(d->data() + 3 + len, d->size() - 3 - len),
                                   boost::asio::ip::udp::endpoint(addr, port),
                                   boost::asio::use_awaitable);
    }
    boost::system::error_code ignored;
    sock->close(ignored);
  };
  std::function<asio::awaitable<void>()> down = [&client, sock,
                                                 lengthPrefixed]() -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      std::size_t n = co_await sock->async_receive_from(boost::asio::buffer(buf), from,
                                                        boost::asio::use_awaitable);
      std::string d(1, char(from.address().is_v4() ? 1 : 2));
      if (from.address().is_v4()) {
        auto b = from.address().to_v4().to_bytes();
        d.append(b.begin(), b.end());
      } else {
        auto b = from.address().to_v6().to_bytes();
        d.append(b.begin(), b.end());
      }
      d += char(from.port() >> 8);
      d += char(from.port() & 0xFF);
      d.append(buf.data(), n);
      co_await detail::writeDatagram(client, std::move(d), lengthPrefixed);
    }
  };
  std::function<void()> stop = [&client, sock] {
    client.close();
    boost::system::error_code ignored;
    sock->close(ignored);
  };
  co_await bothWays(ex, up, down, stop);
}

// XUDP: frames of session 0; New and Keep name the datagram's destination, End closes.
inline asio::awaitable<void> serveXudp(adapter::Stream& client) {
  auto ex = client.executor();
  auto sock = detail::loopbackUdp(ex);
  auto reader = std::make_shared<adapter::StreamReader>(client, 70000);
  std::function<asio::awaitable<void>()> up = [sock, reader]() -> asio::awaitable<void> {
    auto& r = *reader;
    for (;;) {
      if (!co_await r.fill(2, true)) break;
      std::size_t meta = std::size_t(r.data()[0]) << 8 | r.data()[1];
      co_await r.fill(2 + meta);
      std::vector<uint8_t> m(r.data() + 2, r.data() + 2 + meta);
      r.consume(2 + meta);
      if (meta < 4 || m[0] != 0 || m[1] != 0) throw std::runtime_error("bad xudp frame");
      uint8_t status = m[2], option = m[3];
      if (status == 3) break;
      std::optional<adapter::Socksaddr> dest;
      if (meta > 5 && m[4] == 2) {
        std::size_t used = 0;
        dest = adapter::parsePortAddr(std::span(m).subspan(5), used);
        // A New frame ends with the 8-byte global id.
        if (dest && status == 1 && 5 + used + 8 != meta) throw std::runtime_error("no global id");
      }
      if (!(option & 1)) continue;
      co_await r.fill(2);
      std::size_t len = std::size_t(r.data()[0]) << 8 | r.data()[1];
      r.consume(2);
      co_await r.fill(len);
      if (!dest) throw std::runtime_error("xudp datagram without destination");
      co_await sock->async_send_to(boost::asio::buffer(r.data(), len),
                                   boost::asio::ip::udp::endpoint(hostAddress(*dest), dest->port),
                                   boost::asio::use_awaitable);
      r.consume(len);
    }
    boost::system::error_code ignored;
    sock->close(ignored);
  };
  std::function<asio::awaitable<void>()> down = [&client, sock]() -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      std::size_t n = co_await sock->async_receive_from(boost::asio::buffer(buf), from,
                                                        boost::asio::use_awaitable);
      std::vector<uint8_t> f = {0, 0, 0, 0, 2, 1, 2};
      adapter::appendPortAddr(f, adapter::Socksaddr::fromEndpoint(from));
      std::size_t meta = f.size() - 2;
      f[0] = uint8_t(meta >> 8);
      f[1] = uint8_t(meta);
      f.push_back(uint8_t(n >> 8));
      f.push_back(uint8_t(n));
      f.insert(f.end(), buf.data(), buf.data() + n);
      co_await client.writeAll(boost::asio::buffer(f));
    }
  };
  std::function<void()> stop = [&client, sock] {
    client.close();
    boost::system::error_code ignored;
    sock->close(ignored);
  };
  co_await bothWays(ex, up, down, stop);
}

}  // namespace engine::testkit
