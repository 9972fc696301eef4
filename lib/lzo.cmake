# LZO1X compression and safe decompression.
kavro_library(klzo lzo/lzo1x_compress.cpp lzo/lzo1x_decompress_safe.cpp)
kavro_test(lzo_test SOURCES lzo/lzo_test.cpp lzo/lzo_fuzz.cpp LIBS klzo)
