# Debian package: `cpack -G DEB` in the build folder makes vashelo_<version>_<arch>.deb, which
# installs under /usr what `cmake --install` installs.
set(CPACK_PACKAGE_NAME vashelo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Kelmora team")
set(CPACK_PACKAGE_CONTACT "Arash Rahimi <arash.rahimi@kelmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "address finder for the kelmora music site")
set(CPACK_PACKAGE_DESCRIPTION
"Vashelo kelmora downloads the newest address of the Persian music site kelmora
from the site's server, opens it in the default web browser and shows the
messages of the site's administrator and the site's banner in one small
skinned window. Hints and status-line help are in Persian.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelmora.example/")
# The libraries come from what the binary links (dpkg-shlibdeps); Qt's xcb and JPEG plugins
# are in libqt6gui6, which that brings.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and libproxy are loaded at run time, so dpkg-shlibdeps cannot see them: named here,
# libcurl at the first version with every option and function the HTTP client uses
# (CURLOPT_QUICK_EXIT), libproxy at the first with px_proxy_factory_free_proxies. libldns3
# (DNS messages of the TXT lookup) is linked, and dpkg-shlibdeps finds it itself.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.87.0), libproxy1v5 (>= 0.4.16)")
# The Tahoma the skin is drawn for, and xdg-open for the links.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wine, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
