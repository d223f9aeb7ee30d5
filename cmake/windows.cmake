# Dependencies and test running of the Windows cross-build (included from the
# top CMakeLists.txt when WIN32).

# One self-contained program each: no libstdc++, winpthread or libgcc DLLs.
add_link_options(-static)
# Windows 10 APIs; Unicode entry points are called by their W names.
# mingw g++ 12 reports false positives of -Wmaybe-uninitialized inside
# std::variant at -O2 and above (the Result of a copied test fake).
add_compile_options(-Wno-maybe-uninitialized)
# GCC for Windows keeps the stack 16-byte aligned yet may spill 32- and
# 64-byte vectors (the AEAD's AVX-512 forms) with aligned moves, which fault
# there: the assembler writes every aligned vector move as its unaligned
# twin, as fast where the address is aligned.
add_compile_options(-Wa,-muse-unaligned-vector-move)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# The pkg-config target names the DLL import libraries; link the archives so
# that no libgcrypt or libgpg-error DLL has to ship beside the programs.
find_library(CWENT_GCRYPT_A NAMES libgcrypt.a REQUIRED)
find_library(CWENT_GPG_ERROR_A NAMES libgpg-error.a REQUIRED)
set_target_properties(PkgConfig::GCRYPT PROPERTIES INTERFACE_LINK_LIBRARIES "${CWENT_GCRYPT_A};${CWENT_GPG_ERROR_A};ws2_32")
set_target_properties(PkgConfig::GCRYPT PROPERTIES INTERFACE_LINK_DIRECTORIES "")
set_target_properties(PkgConfig::GCRYPT PROPERTIES INTERFACE_LINK_OPTIONS "")

# nlohmann-json is header-only: a private include folder holding only it, so
# the host's /usr/include never joins the mingw search path.
find_path(CWENT_NLOHMANN_HOST_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
set(cwent_xinc ${PROJECT_BINARY_DIR}/xinc)
file(MAKE_DIRECTORY ${cwent_xinc})
if(NOT EXISTS ${cwent_xinc}/nlohmann)
  file(CREATE_LINK ${CWENT_NLOHMANN_HOST_DIR}/nlohmann ${cwent_xinc}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${cwent_xinc})

# Cases that check what only the Linux build has, left out of the wine run:
# POSIX file modes, symbolic links (wine cannot make them), /bin/sh and
# POSIX programs (the process runner's Windows cases, ProcessWinTest, start a
# stand-in instead), the Python test servers (host programs a Windows process
# cannot start), the unix socket's "dial unix" message form, and the Linux
# state directory place.
set(CWENT_WINE_SKIP_cwent_base_test
  ProcessTest.*
  FilesTest.AppendFile FilesTest.MkdirAll FilesTest.ReadFileNoFollow FilesTest.RemoveRenameExists
  FilesTest.WriteFileAtomicRefusesLinkedTempAndKeepsOld FilesTest.WriteFileAtomicReplacesAndLeavesNoTemp
  FilesTest.WriteFileAtomicSetsExactMode RotatingFileTest.CreatesDirectoriesAndFileWithModes
  RotatingFileTest.RefusesSymlink)
set(CWENT_WINE_SKIP_cwent_pathengine_test
  FilesTest.AppendEventAddsOneCompactLineEach FilesTest.SaveWritesTheGoldenBytes)
set(CWENT_WINE_SKIP_cwent_node_test
  LoadTest.RefusesALinkedNodeJson LockTest.* SaveTest.GoldenBytesModeAndNoTemporaryLeft
  SaveTest.RefusesAStateDirectoryItCannotLock StateDirTest.SystemAndDefault ClientTest.* EnrollTest.*)
set(CWENT_WINE_SKIP_cwent_localapi_test
  LocalAPIClient.NoSocketNamesThePathAndTheSystemError LocalStatusTest.NoNodeGivesOne)
set(CWENT_WINE_SKIP_cwent_joinflow_test FlowTest.*)
# The relay client's cases wait on real time against a relay in the same
# process; under wine on a loaded machine their waits run out (still to be
# made steady there).
set(CWENT_WINE_SKIP_cwent_relayclient_test RelayClientPythonRelayTest.* RelayClientTest.*)
# wine answers the adapter list with error 2 until its network services are
# up, which a test cannot wait for.
set(CWENT_WINE_SKIP_cwent_netcheck_test ReflectorTest.* HostInterfacesTest.*)
# The key file's and learned endpoints' POSIX modes.
set(CWENT_WINE_SKIP_cwent_engine_test KeyFileTest.CreatedOnceThenReused
  NudgeTest.LearnedEndpointsAreSavedOnChangeAndCarriedAfterARestart)
set(CWENT_WINE_SKIP_cwent_dataplane_test KernelTest.*)
set(CWENT_WINE_SKIP_cwent_agent_test
  NetcheckFileTest.GoldenBytes StatusReportTest.FirstAlwaysThenOnChangeOrEverySixtySeconds)
# The device's timer and retransmission cases run on real time, shortened;
# under wine on a busy machine its threads are woken too late for their
# windows (the Linux build runs them). The overlay socket's cases against the
# Python relay and reflector.
set(CWENT_WINE_SKIP_cwent_wireguard_test DevicePair.RetransmitsInitiationsUntilAttemptTimeThenGivesUp
  DevicePair.KeepaliveTimers DevicePair.InitiatorRekeysAfterRekeyAfterTime
  DevicePair.InitiatorRekeysWhenReceivingOnAKeypairOlderThan165s)
set(CWENT_WINE_SKIP_cwent_overlaysock_test RelaySessionLoopbackTest.* BindingTest.AgainstThePythonReflector
  BindingTest.NetCheckOverTheSocket)
# The join wait's log line has the Linux path form.
set(CWENT_WINE_SKIP_cwent_nodecmd_test JoinWaitTest.WaitsThenStarts)
# The command tests' state directory belongs to wine's user, which the
# Windows owner rule of the state directory refuses.
set(CWENT_WINE_SKIP_cwent_clicmd_test CliTest.*)

if(CWENT_TESTS)
  enable_testing()
  # No mingw package: build GoogleTest from its Debian sources.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -w)
  endforeach()
  include(GoogleTest)

  # The wine prefix of this build folder; no Mono or Gecko prompts offline.
  set(CWENT_WINE_ENV "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")

  # Every wine start costs about half a second: one ctest entry per test
  # program (listing each case would start wine once per case).
  function(gtest_discover_tests target)
    set(args --gtest_brief=1)
    if(DEFINED CWENT_WINE_SKIP_${target})
      list(JOIN CWENT_WINE_SKIP_${target} ":" skip)
      list(APPEND args "--gtest_filter=-${skip}")
    endif()
    add_test(NAME ${target} COMMAND /bin/bash ${PROJECT_SOURCE_DIR}/tests/windows/wine_run.sh
             $<TARGET_FILE:${target}> ${args})
    # Through wine_run.sh: its output reaches ctest through a file, so a helper
    # that wine starts meanwhile cannot hold ctest's pipe open.
    # Paths as the Windows programs see them: wine maps Z: to the host's root.
    # wine's crash handler ends a crashed program with exit code 0: its
    # report, like a failed case, fails the test whatever the exit code.
    set_tests_properties(${target} PROPERTIES TIMEOUT 600 LABELS wine FIXTURES_REQUIRED wine_server
      FAIL_REGULAR_EXPRESSION "wine: Unhandled;Unhandled exception;\\[  FAILED  \\]"
      ENVIRONMENT "CWENT_SOURCE_DIR=Z:${PROJECT_SOURCE_DIR};CWENT_BINARY_DIR=Z:${PROJECT_BINARY_DIR};${CWENT_WINE_ENV}")
  endfunction()
endif()

# Test files that need what the Windows build has not (fork, unix sockets,
# network namespaces, the Linux kernel dataplane). A module lists them in
# CWENT_WINDOWS_SKIP_TESTS before cwent_module.
function(cwent_windows_filter_tests var)
  set(kept)
  foreach(f ${${var}})
    get_filename_component(n ${f} NAME)
    if(NOT n IN_LIST CWENT_WINDOWS_SKIP_TESTS AND NOT n MATCHES "_linux(_test)?\\.cpp$")
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# POSIX forms of a module's sources give way to their _win twins.
function(cwent_windows_filter_sources var)
  list(FILTER ${var} EXCLUDE REGEX "_posix\\.cpp$")
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()
