# Host build: the machine's g++, with AddressSanitizer and
# UndefinedBehaviorSanitizer on by default (QUENDAY_SANITIZE=OFF to drop them).
set(QUENDAY_TARGET host)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
