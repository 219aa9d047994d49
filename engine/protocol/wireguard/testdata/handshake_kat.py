#!/usr/bin/env python3
"""Writes the expected bytes of handshake_test.cpp's known-answer case.

An independent, straight-line transcription of the Noise_IKpsk2 message construction (the
initiation, the response and the transport key derivation) with Python's hashlib and the
cryptography package, from fixed static and ephemeral keys, indices and a time stamp.
"""
import hashlib, hmac, struct
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

def H(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()

def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()

def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()

def KDF(n, key, data):
    t0 = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out

def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)

def DH(priv, pub_):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub_))

def AEAD(key, counter, plain, aad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, aad)

def key(fill):
    return bytes((fill + i) % 256 for i in range(32))

si, sr = key(0x10), key(0x40)      # static private keys
ei, er = key(0x70), key(0xa0)      # ephemeral private keys
psk = key(0xd0)
ts = bytes.fromhex("400000006553f1000000002a")
idx_i, idx_r = 0x11223344, 0x55667788
Si, Sr = pub(si), pub(sr)

C = H(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
Hh = H(C, b"WireGuard v1 zx2c4 Jason@zx2c4.com")
Hh = H(Hh, Sr)
Ei = pub(ei)
C = KDF(1, C, Ei)[0]
Hh = H(Hh, Ei)
C, k = KDF(2, C, DH(ei, Sr))
enc_static = AEAD(k, 0, Si, Hh)
Hh = H(Hh, enc_static)
C, k = KDF(2, C, DH(si, Sr))
enc_ts = AEAD(k, 0, ts, Hh)
Hh = H(Hh, enc_ts)
init = bytes([1, 0, 0, 0]) + struct.pack("<I", idx_i) + Ei + enc_static + enc_ts
init += MAC(H(b"mac1----", Sr), init) + b"\0" * 16

Er = pub(er)
C = KDF(1, C, Er)[0]
Hh = H(Hh, Er)
C = KDF(1, C, DH(er, Ei))[0]
C = KDF(1, C, DH(er, Si))[0]
C, tau, k = KDF(3, C, psk)
Hh = H(Hh, tau)
enc_empty = AEAD(k, 0, b"", Hh)
resp = bytes([2, 0, 0, 0]) + struct.pack("<II", idx_r, idx_i) + Er + enc_empty
resp += MAC(H(b"mac1----", Si), resp) + b"\0" * 16
t_send_i, t_recv_i = KDF(2, C, b"")

print("initiation", init.hex())
print("response", resp.hex())
print("initiator_send", t_send_i.hex())
print("initiator_receive", t_recv_i.hex())
