"""Registers the Fallowmere Processing provider from its C++ library.

qgis_process loads no C++ plugins, only Python ones with a processing
provider: this one loads the library with ctypes and calls its exported
registration function. The library is named by library.txt beside this file
(written by the build and the install step) or by FALLOWMERE_QGIS_LIBRARY.
"""

import ctypes
import os

_here = os.path.dirname(os.path.abspath(__file__))


def _library_path():
    path = os.environ.get("FALLOWMERE_QGIS_LIBRARY", "")
    if not path:
        try:
            with open(os.path.join(_here, "library.txt"), encoding="utf-8") as f:
                path = f.read().strip()
        except OSError:
            path = ""
    return path


class FallowmereProcessingPlugin:
    def __init__(self, iface):
        self._library = None
        self._added = False

    def initProcessing(self):
        path = _library_path()
        if not path or not os.path.isfile(path):
            raise RuntimeError(
                "Fallowmere Processing: the Fallowmere QGIS library was not found ("
                + (path or "library.txt is missing")
                + "); run the install step again")
        # Local: the module's Qt and QGIS references bind to the libraries
        # this process has loaded, and its plugin entry points (name, type,
        # version, ...) stay out of the global namespace.
        self._library = ctypes.CDLL(path, ctypes.RTLD_LOCAL)
        self._library.fallowmere_add_processing_provider.restype = ctypes.c_int
        result = self._library.fallowmere_add_processing_provider()
        if result < 0:
            raise RuntimeError("Fallowmere Processing: the provider could not be registered")
        self._added = result == 1

    def initGui(self):
        self.initProcessing()

    def unload(self):
        if self._library is not None and self._added:
            self._library.fallowmere_remove_processing_provider()
            self._added = False


def classFactory(iface):
    return FallowmereProcessingPlugin(iface)
