// A memory barrier executed by every running thread of the process.
//
// With it, a thread that reads another's flag can be ordered after that
// thread's own unfenced store-then-load: the frequent side pays no fence,
// the rare side pays this call (a few microseconds). Any thread, any time;
// may not allocate.
#pragma once

void zyl_flush_process_write_buffers();
