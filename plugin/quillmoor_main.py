"""The panel's entry to the plugin: the panel imports this file and calls
one method of quillmoor_main per action (s=<method>) with its request."""
import os
import sys

_LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib", "python%d.%d" % sys.version_info[:2])
if not sys.path or sys.path[0] != _LIB:
    sys.path.insert(0, _LIB)

from qm_api import Api


class quillmoor_main(Api):
    pass
