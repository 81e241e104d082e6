# Sourced by the build scripts: warnings are errors in CI (CI=true) and only
# warnings elsewhere. Given on every configuration, so a build folder made
# once in CI does not keep -Werror for a user, nor the reverse.
if [ "${CI:-}" = true ]; then
  werror=-DQUILTORA_WERROR=ON
else
  werror=-DQUILTORA_WERROR=OFF
fi
