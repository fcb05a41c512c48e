#pragma once

// Frames come and go at the same few sizes, several megabytes each: freed
// buffers stay with the process for the next frame instead of going back
// to the system and faulting in afresh, zeroed, each time (which took a
// third of fast mode's time at 1920 x 1080). The peak stays what it was.
void keepFreedBuffersForReuse();
