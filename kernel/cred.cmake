# Credentials (portable; the initial ones until tasks carry their own).
kavro_library(kavro_cred cred.cpp)
