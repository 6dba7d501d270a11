#pragma once
// The image stream: small pictures the DSP leaves in its slots of the second
// preview area, copied into the application's buffer and announced to one
// library-wide callback on the DSP's image-stream thread.

namespace r44 {

using ImageStreamCallbackProc = void (*)(int globalChannel, void* user);
void SetImageStreamCallback(ImageStreamCallbackProc proc, void* user);

}  // namespace r44
