# Deployment settings: build-time defaults that an environment variable of the
# same name overrides at run time (agent/common/base/settings.h).
set(TELVAR_HANDSHAKE_COOKIE "A4F2C0D8-3B6E-4C91-8E57-1D9B2F6A0C33" CACHE STRING "plugin handshake cookie shared with the host agent")
set(TELVAR_IMDS_BASE_URL "http://169.254.169.254" CACHE STRING "instance metadata service root")
set(TELVAR_DEV_REGION "us-dev-1" CACHE STRING "development region identifier")
set(TELVAR_DEV_OBJECTSTORAGE_ENDPOINT "https://objectstorage.us-dev-1.qelm-dev.example" CACHE STRING "object storage endpoint of the development region")
set(TELVAR_DEV_NAMESPACE "telvar-dev" CACHE STRING "object storage namespace in the development region")
set(TELVAR_COMMERCIAL_NAMESPACE "telvar" CACHE STRING "object storage namespace in the commercial realm")
set(TELVAR_OTHER_REALM_NAMESPACE "telvar-gov" CACHE STRING "object storage namespace in every other realm")
set(TELVAR_OBJECTSTORAGE_ENDPOINT "" CACHE STRING "replaces the object storage host computed from the region when not empty")
