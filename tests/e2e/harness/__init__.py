"""End-to-end harness: the real program on a private X server, talking to a loopback HTTP
server and opening links through a recording stand-in for xdg-open.

Every wait here is bounded, and everything a test starts is stopped by its pid when the test
(or, for the X server, the test class) ends, whether it passed or not. The modules, by what
they do:

    waits         time limits, polling, ending a process
    xserver       Xvfb, the X tools, an Xlib connection, pointer and keys
    servers       the loopback HTTP server and its scripted replies (Steps)
    static_server a static web server in a process of its own, for the benchmark, the demo
                  and the package test (not imported here: import it by its name)
    program       one run of the program, the stand-in opener, cache files, memory
    layout        the window's place, size, hot spots, label and banner boxes
    screen        screenshots compared with the skin
    address_file  the address file as a run reads it (the fault tables' reference)
    reach         the resolvers and proxies of tests/support/reach_servers.py
    records       the reliability records
    signed        signatures by the tests' key, the keyed build's test-case base
    censor        a middlebox that resets plain connections showing the site
    users         another local user: running the program unprivileged, fingerprints
    cases         the test-case bases, VASHELO_CASE rows, missing tools
    fault_cases   the bases shared by reliability suites: time limits waited out, a good
                  banner then a hostile one
    fixtures      address files, banners, links and help texts that several suites use
    accessibility a private session and accessibility bus, and an AT-SPI client on it
                  (atspi_client.py, a process of its own)
    wayland       a private Weston (headless, or nested in the X server for input) and the
                  window found in its screenshots

Test modules import what they use from here, never from one another: `from harness import
E2ETestCase, Steps`.
"""

from .accessibility import *  # noqa: F401,F403
from .address_file import *  # noqa: F401,F403
from .cases import *  # noqa: F401,F403
from .censor import *  # noqa: F401,F403
from .fault_cases import *  # noqa: F401,F403
from .fixtures import *  # noqa: F401,F403
from .layout import *  # noqa: F401,F403
from .program import *  # noqa: F401,F403
from .reach import *  # noqa: F401,F403
from .records import *  # noqa: F401,F403
from .screen import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403
from .signed import *  # noqa: F401,F403
from .users import *  # noqa: F401,F403
from .waits import *  # noqa: F401,F403
from .wayland import *  # noqa: F401,F403
from .xserver import *  # noqa: F401,F403
