// One connection's Encrypted Client Hello offer (RFC 9849, sections 5 to 7): the
// ClientHelloInner with the real server name, encoded, padded and sealed with HPKE into the
// encrypted_client_hello extension of a ClientHelloOuter that names the configuration's public
// name, and the checks of the server's confirmation that it took the inner hello.
#pragma once

#include <span>

#include "engine/crypto/hpke.h"
#include "engine/transport/tls13/client_hello.h"
#include "engine/transport/tls13/ech_config.h"
#include "engine/transport/tls13/handshake_messages.h"
#include "engine/transport/tls13/key_schedule.h"

namespace engine::transport::tls13 {

class EchOffer {
 public:
  // Sets up the HPKE context to the configuration's key (a fresh ephemeral key).
  explicit EchOffer(const EchChoice& choice);

  const std::string& publicName() const { return choice_.config.publicName; }

  // The spec of the inner hello: TLS 1.3 only, without the padding extension (the sealed
  // payload is padded instead).
  static HelloSpec innerSpec(const HelloSpec& spec);

  struct Hellos {
    BuiltHello inner;  // the hello the server answers when it takes the offer
    BuiltHello outer;  // the hello sent
  };
  // Builds the inner hello from `inner` (its inputs: the real server name, ALPN, its random)
  // with `innerSpec` and the outer one around it from `outer` (the public name, its own random;
  // the same session id, shares and cookie) with `outerSpec`. `retry`: the second hello after a
  // HelloRetryRequest, which sends no encapsulated key and seals with the same context.
  Hellos build(const HelloSpec& innerSpec, HelloInputs inner, const HelloSpec& outerSpec,
               HelloInputs outer, bool retry);

  // Whether a ServerHello confirms that the server took the inner hello: its random ends in
  // the 8-byte confirmation over `innerTranscript` (the inner hellos, and a retry request)
  // followed by the ServerHello with those 8 bytes zeroed. `sha384`: the suite's hash.
  static bool serverHelloConfirms(bool sha384, const Transcript& innerTranscript,
                                  std::span<const uint8_t> innerRandom,
                                  std::span<const uint8_t> serverHello);
  // The same for a HelloRetryRequest, whose encrypted_client_hello extension carries the
  // confirmation at `confirmationAt` of its body; `innerTranscript` holds the first inner hello.
  static bool retryRequestConfirms(bool sha384, const Transcript& innerTranscript,
                                   std::span<const uint8_t> innerRandom,
                                   std::span<const uint8_t> retryRequest,
                                   std::size_t confirmationAt);

 private:
  crypto::Bytes extensionBody(std::span<const uint8_t> enc, std::size_t payloadLen) const;

  EchChoice choice_;
  crypto::hpke::Sender sender_;
};

// The EncodedClientHelloInner of a built inner hello (without the handshake header, the session
// id left empty) followed by the zeros that pad it (section 6.1.3): up to the configuration's
// maximum name length for the name sent, then to a multiple of 32.
crypto::Bytes encodeInnerHello(const BuiltHello& inner, std::size_t serverNameLen,
                               uint8_t maximumNameLength);

}  // namespace engine::transport::tls13
