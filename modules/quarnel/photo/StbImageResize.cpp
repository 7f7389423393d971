// The implementation of stb_image_resize, compiled here at full optimisation: after the decode,
// the resample is most of a thumbnail's cost, and a build of it at -O3 runs about twice as fast
// as the one the system ships. Its symbols stay inside whatever links this library.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>
