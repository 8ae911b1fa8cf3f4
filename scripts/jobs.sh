# Sourced by the build scripts: how many jobs a build and a test run take.
#   JOBS        compile jobs of a build (default: the core count)
#   TEST_JOBS   tests run at once by ctest (default: JOBS)
# Under .ci/run the stages that run at once share one make jobserver of JOBS jobs: a build started
# there gets no -j of its own (BUILD_JOBS is empty) and takes its jobs from the shared pool.
JOBS=${JOBS:-$(nproc)}
TEST_JOBS=${TEST_JOBS:-$JOBS}
BUILD_JOBS=(-j "$JOBS")
if [[ " ${MAKEFLAGS:-} " == *" --jobserver-auth="* || " ${MAKEFLAGS:-} " == *" --jobserver-fds="* ]]; then
  BUILD_JOBS=()
fi
