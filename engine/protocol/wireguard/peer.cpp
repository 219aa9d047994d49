#include "engine/protocol/wireguard/peer.h"

#include <sodium.h>

#include <cstring>

#include "engine/crypto/hash.h"
#include "engine/protocol/wireguard/messages.h"

namespace engine::protocol::wireguard {

using namespace timing;

namespace {

constexpr std::size_t kQueueLimit = 1024;

uint32_t randomIndex() {
  uint32_t v = 0;
  crypto::randomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

// Decrypted packets carry padding to a multiple of 16 bytes: the IP header tells the length.
std::size_t ipLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  if ((p[0] >> 4) == 4 && p.size() >= 20) return std::min<std::size_t>(p.size(), p[2] << 8 | p[3]);
  if ((p[0] >> 4) == 6 && p.size() >= 40)
    return std::min<std::size_t>(p.size(), 40 + (p[4] << 8 | p[5]));
  return 0;
}

}  // namespace

struct Peer::Keypair {
  Keypair(const SessionKeys& k, TimePoint at)
      : keys(k),
        created(at),
        sealer(crypto::AeadKind::kChaCha20Poly1305, k.send),
        opener(crypto::AeadKind::kChaCha20Poly1305, k.receive) {}
  ~Keypair() {
    sodium_memzero(keys.send.data(), kKeyLen);
    sodium_memzero(keys.receive.data(), kKeyLen);
  }
  SessionKeys keys;
  TimePoint created;
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  crypto::Aead sealer, opener;
};

Peer::Peer(PeerConfig config) : config_(config), localPublic_(publicKeyOf(config.localPrivate)) {}
Peer::~Peer() { sodium_memzero(config_.localPrivate.data(), kKeyLen); }

bool Peer::usable(const Keypair* kp, TimePoint now) const {
  return kp && now - kp->created < kRejectAfterTime &&
         kp->sendCounter < ReplayWindow::kRejectAfterMessages;
}

bool Peer::established(TimePoint now) const { return usable(current_.get(), now); }

std::optional<Mac> Peer::cookie(TimePoint now) const {
  if (cookie_ && now - cookieAt_ < kCookieLifetime) return cookie_;
  return std::nullopt;
}

void Peer::send(std::span<const uint8_t> packet, TimePoint now, WallTime wall, Output& out) {
  if (usable(current_.get(), now)) {
    encrypt(*current_, packet, now, out);
    if (!packet.empty()) lastDataSent_ = lastDataSent_.value_or(now);
    if (current_->keys.initiator && (now - current_->created >= kRekeyAfterTime ||
                                     current_->sendCounter >= kRekeyAfterMessages))
      startHandshake(now, wall, out);
    return;
  }
  if (!packet.empty()) {
    if (queue_.size() >= kQueueLimit) queue_.pop_front();
    queue_.emplace_back(packet.begin(), packet.end());
  }
  startHandshake(now, wall, out);
}

void Peer::encrypt(Keypair& kp, std::span<const uint8_t> packet, TimePoint now, Output& out) {
  const std::size_t padded = (packet.size() + 15) / 16 * 16;
  crypto::Bytes msg(kTransportHeaderSize + padded + kTagSize, 0);
  msg[0] = uint8_t(MessageType::kTransport);
  std::memcpy(msg.data() + 1, config_.reserved.data(), 3);
  writeLe32(msg.data() + transport::kReceiver, kp.keys.remoteIndex);
  const uint64_t counter = kp.sendCounter++;
  writeLe64(msg.data() + transport::kCounter, counter);
  if (!packet.empty()) std::memcpy(msg.data() + transport::kPayload, packet.data(), packet.size());
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
  kp.sealer.seal(nonce, {msg.data() + transport::kPayload, padded},
                 msg.data() + transport::kPayload);
  out.datagrams.push_back(std::move(msg));
  lastSent_ = now;
  owesKeepalive_ = false;
}

void Peer::startHandshake(TimePoint now, WallTime wall, Output& out) {
  if (pending_) return;  // the retry timer resends
  if (lastInitiation_ && now - *lastInitiation_ < kRekeyTimeout) return;
  attemptStart_ = now;
  gaveUp_ = false;
  sendInitiation(now, wall, out);
}

void Peer::sendInitiation(TimePoint now, WallTime wall, Output& out) {
  pending_ =
      std::make_unique<Handshake>(config_.localPrivate, config_.remotePublic, config_.presharedKey);
  pendingIndex_ = randomIndex();
  Key ephemeral = generatePrivateKey();
  out.datagrams.push_back(pending_->createInitiation(pendingIndex_, ephemeral, tai64n(wall),
                                                     cookie(now), config_.reserved));
  sodium_memzero(ephemeral.data(), kKeyLen);
  lastInitiation_ = now;
  lastSent_ = now;
}

void Peer::flushQueue(TimePoint now, Output& out) {
  if (queue_.empty()) {
    // Confirms the new keys to the responder, which may not send before it hears from us.
    encrypt(*current_, {}, now, out);
    return;
  }
  for (auto& p : queue_) encrypt(*current_, p, now, out);
  lastDataSent_ = lastDataSent_.value_or(now);
  queue_.clear();
}

void Peer::install(const SessionKeys& keys, TimePoint now) {
  previous_ = std::move(current_);
  current_ = std::make_unique<Keypair>(keys, now);
  ++handshakes_;
  gaveUp_ = false;
}

void Peer::receive(std::span<const uint8_t> d, TimePoint now, WallTime wall, Output& out) {
  auto m = parseMessage(d);
  if (!m) return;
  switch (m->type) {
    case MessageType::kInitiation:
      onInitiation(d, now, out);
      break;
    case MessageType::kResponse:
      onResponse(d, now, wall, out);
      break;
    case MessageType::kCookieReply:
      onCookieReply(d, now);
      break;
    case MessageType::kTransport:
      onTransport(d, m->receiver, m->counter, now, wall, out);
      break;
  }
}

void Peer::onInitiation(std::span<const uint8_t> d, TimePoint now, Output& out) {
  Handshake hs(config_.localPrivate, config_.remotePublic, config_.presharedKey);
  auto info = hs.consumeInitiation(d);
  if (!info) return;
  // A replayed initiation carries a time stamp that is not newer than the last one.
  if (lastPeerTimestamp_ &&
      std::memcmp(info->timestamp.data(), lastPeerTimestamp_->data(), 12) <= 0)
    return;
  lastPeerTimestamp_ = info->timestamp;
  Key ephemeral = generatePrivateKey();
  auto [msg, keys] = hs.createResponse(randomIndex(), ephemeral, cookie(now), config_.reserved);
  sodium_memzero(ephemeral.data(), kKeyLen);
  // The responder's keys wait for the initiator's first transport message.
  next_ = std::make_unique<Keypair>(keys, now);
  out.datagrams.push_back(std::move(msg));
  lastSent_ = now;
  lastReceived_ = now;
}

void Peer::onResponse(std::span<const uint8_t> d, TimePoint now, WallTime, Output& out) {
  if (!pending_) return;
  auto keys = pending_->consumeResponse(d);
  if (!keys) return;
  pending_.reset();
  attemptStart_.reset();
  lastReceived_ = now;
  install(*keys, now);
  flushQueue(now, out);
}

void Peer::onCookieReply(std::span<const uint8_t> d, TimePoint now) {
  if (!pending_ || readLe32(d.data() + cookie_reply::kReceiver) != pendingIndex_) return;
  auto c = openCookieReply(d, config_.remotePublic, pending_->lastMac1());
  if (!c) return;
  cookie_ = c;
  cookieAt_ = now;
}

void Peer::onTransport(std::span<const uint8_t> d, uint32_t receiver, uint64_t counter,
                       TimePoint now, WallTime wall, Output& out) {
  Keypair* kp = nullptr;
  for (auto* k : {current_.get(), next_.get(), previous_.get()})
    if (k && k->keys.localIndex == receiver) kp = k;
  if (!kp || now - kp->created >= kRejectAfterTime) return;
  auto sealed = d.subspan(transport::kPayload);
  crypto::Bytes plain(sealed.size() - kTagSize);
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
  if (!kp->opener.open(nonce, sealed, plain.data())) return;
  if (!kp->replay.accept(counter)) return;
  if (kp == next_.get()) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    ++handshakes_;
    gaveUp_ = false;
    kp = current_.get();
    if (!queue_.empty()) flushQueue(now, out);
  }
  lastReceived_ = now;
  lastDataSent_.reset();  // the peer is alive
  if (kp->keys.initiator && kp == current_.get() &&
      now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
    startHandshake(now, wall, out);
  if (plain.empty()) return;  // a keep-alive
  plain.resize(ipLength(plain));
  if (plain.empty()) return;
  lastDataReceived_ = now;
  owesKeepalive_ = true;
  out.packets.push_back(std::move(plain));
}

void Peer::tick(TimePoint now, WallTime wall, Output& out) {
  if (pending_ && lastInitiation_ && now - *lastInitiation_ >= kRekeyTimeout) {
    if (attemptStart_ && now - *attemptStart_ >= kRekeyAttemptTime) {
      pending_.reset();
      attemptStart_.reset();
      queue_.clear();
      gaveUp_ = true;
    } else {
      sendInitiation(now, wall, out);
    }
  }
  for (auto* slot : {&current_, &previous_, &next_}) {
    if (*slot && now - (*slot)->created >= kRejectAfterTime) slot->reset();
  }
  if (usable(current_.get(), now)) {
    // Passive keep-alive: data came in and nothing went out since.
    if (owesKeepalive_ && now - *lastDataReceived_ >= kKeepaliveTimeout) {
      encrypt(*current_, {}, now, out);
    }
  }
  if (config_.persistentKeepalive.count() > 0 &&
      (!lastSent_ || now - *lastSent_ >= config_.persistentKeepalive)) {
    send({}, now, wall, out);
  }
  // Data went out and nothing came back: the session may be dead, so make a new one.
  if (lastDataSent_ && now - *lastDataSent_ >= kKeepaliveTimeout + kRekeyTimeout) {
    lastDataSent_.reset();
    startHandshake(now, wall, out);
  }
}

}  // namespace engine::protocol::wireguard
