# The kernel library's containers and object model: netlink attributes, the
# ID allocators and trees, kobjects and uevents.
kavro_library(klib
    klib_common.cpp
    nlattr.cpp
    rbtree.cpp
    xarray.cpp
    radix_tree.cpp
    idr.cpp
    klist.cpp
    kobject.cpp
    kobject_uevent.cpp
    assoc_array.cpp)

kavro_test(nlattr_test SOURCES nlattr_test.cpp nlattr_fuzz.cpp LIBS klib)
kavro_test(rbtree_test SOURCES rbtree_test.cpp LIBS klib)
kavro_test(xarray_test SOURCES xarray_test.cpp LIBS klib)
kavro_test(kobject_test SOURCES kobject_test.cpp LIBS klib)
kavro_test(assoc_array_test SOURCES assoc_array_test.cpp LIBS klib)
