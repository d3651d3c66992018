# The kernel's version resource, which sy_get_version reads back.
include(${PROJECT_SOURCE_DIR}/cmake/version_block.cmake)
zyl_embed_version(zyli10196s 10 1 0 4961)
