// The checking stage of an image restore (image_check.cpp): everything the
// file claims is checked against itself and the file's size before any
// memory is placed or any kernel global is changed.
#pragma once
#include <cstdint>

#include "kernel/image/image_format.h"

struct checked_image {
  image::header h;
  image::map_name_block name;
  uint64_t prefix = 0;       // bytes before the header
  uint64_t file_size = 0;
  image::area_table table;   // as read
  uint8_t kernel_data[image::kKernelDataBytes];
};

// 1 when the image at fd passes every check (the checked pieces in *out);
// 0 after the system's message for the first fault on the standard error
// stream. path is only used in messages.
int check_image(int fd, const char* path, checked_image* out);
