# The release comes from the one place that holds it, the text the programs
# show (src/vezerira/version.cpp).
file(STRINGS ${CMAKE_SOURCE_DIR}/src/vezerira/version.cpp vz_version_line
     REGEX "bounded_copy\\(.*\" [0-9]+(\\.[0-9]+)* \"")
string(REGEX MATCH "\" ([0-9]+(\\.[0-9]+)*) \"" vz_version_match "${vz_version_line}")
set(VZ_VERSION "${CMAKE_MATCH_1}")
if(NOT VZ_VERSION)
  message(FATAL_ERROR "cannot read the release text (\" 1.2.3 \") from src/vezerira/version.cpp")
endif()

# The Debian revision of this packaging of the release (the changelog's too).
set(VZ_PACKAGE_RELEASE 1)
# A new release text configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/src/vezerira/version.cpp)
