# The independent SPAKE2 peer of the pairing tests (Debian's python3-spake2).
#   exchange CODE OTHER_HEX -> "MY_MESSAGE_HEX KEY_HEX"
#   constants               -> "PASSWORD_SCALAR_HEX(123456) BLINDING_ELEMENT_HEX"
import sys
from binascii import hexlify, unhexlify
from spake2 import SPAKE2_Symmetric
from spake2.parameters.ed25519 import ParamsEd25519

IDENTITY = b"pelgra-lab-control/pairing/v1"

if sys.argv[1] == "exchange":
    side = SPAKE2_Symmetric(sys.argv[2].encode(), idSymmetric=IDENTITY)
    mine = side.start()
    try:
        key = hexlify(side.finish(unhexlify(sys.argv[3]))).decode()
    except Exception as e:
        key = "error:" + type(e).__name__
    print(hexlify(mine).decode(), key)
else:
    g = ParamsEd25519.group
    print(hexlify(g.scalar_to_bytes(g.password_to_scalar(b"123456"))).decode(),
          hexlify(ParamsEd25519.S.to_bytes()).decode())
