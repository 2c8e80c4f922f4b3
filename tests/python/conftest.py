import os
import sys

# The module is installed as vornish/_pack without the host package; this
# directory supplies the one piece of the host that the module looks up.
# Both portions join into one namespace package.
HOST = os.path.join(os.path.dirname(__file__), "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)
