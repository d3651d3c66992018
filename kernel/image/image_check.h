// The checking stage of an image restore (image_check.cpp): everything the
// file claims is checked against itself and the file's size before any
// memory is placed or any kernel global is changed.
#pragma once
#include <cstdint>

#include "kernel/image/image_format.h"
#include "platform/win32_base.h"

struct checked_image {
  image::header h;
  image::map_name_block name;
  uint64_t prefix = 0;       // bytes before the header
  uint64_t file_size = 0;
  image::area_table table;   // as read
  uint8_t kernel_data[image::kKernelDataBytes];
  HANDLE store = nullptr;    // the page-file store the image names, or none
  uint64_t store_size = 0;
};

// 1 when the image at fd passes every check (the checked pieces in *out);
// 0 after the system's message for the first fault on the standard error
// stream. path is only used in messages. An image whose heap bytes live in
// a page-file store passes only when that store is live and holds every
// byte the image claims; it is left open in out->store.
int check_image(int fd, const char* path, checked_image* out);
