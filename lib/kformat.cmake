# Formatted printing, number and command-line parsers, checksums and keyed
# hashes: portable, built for the ARM kernel and the host shim.
# The version banner goes with the report headers (bug.cpp) that name it.
kavro_library(kformat vsprintf.cpp errname.cpp kstrtox.cpp cmdline.cpp crc.cpp siphash.cpp
    lib_crypto.cpp bug.cpp sscanf.cpp ${PROJECT_SOURCE_DIR}/init/version.cpp)
target_link_libraries(kformat PUBLIC kstring)

kavro_test(kformat_test SOURCES vsprintf_test.cpp cmdline_test.cpp crc_test.cpp lib_crypto_test.cpp
    LIBS kformat kcrypto)

kavro_test(kbug_test SOURCES bug_test.cpp LIBS kformat kavro_printk)
