# The CRC helper modules: CRC-CCITT, and CRC-32C through the crypto layer.
kavro_library(kcrc_ccitt crc-ccitt.cpp)
kavro_library(klibcrc32c libcrc32c.cpp)
target_link_libraries(klibcrc32c PUBLIC kcrypto)
kavro_test(crc_helpers_test SOURCES crc_helpers_test.cpp LIBS kcrc_ccitt klibcrc32c)
