# Reference answers for the crypto tests, from the Python cryptography
# package (OpenSSL underneath). One case per input line:
#   kind key nonce aad text taglen      ('-' stands for an empty field)
# and one hex answer per output line: cipher text followed by the tag.
import sys
import zlib
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESCCM


def field(s):
    return b"" if s == "-" else bytes.fromhex(s)


for line in sys.stdin:
    kind, key, nonce, aad, text, taglen = line.split()
    key, nonce, aad, text, taglen = field(key), field(nonce), field(aad), field(text), int(taglen)
    if kind == "gcm":
        out = AESGCM(key).encrypt(nonce, text, aad)
        out = out[: len(text)] + out[len(text):][:taglen]
    elif kind == "ccm":
        out = AESCCM(key, taglen).encrypt(nonce, text, aad)
    elif kind == "crc32":
        out = zlib.crc32(text).to_bytes(4, "little")
    else:
        raise SystemExit("unknown kind " + kind)
    print(out.hex() or "-")
