// What the host feeds into a signal input besides a value: a test signal
// (sine, saw, square, noise, impulse, gate, pulse, dc, silence) or the
// samples of a file
// (WAV, FLAC, AIFF, or a column of pxhost's own CSV), written into the
// pin's buffer block by block as the host does for a running input.
//
// Every sample is computed with IEEE arithmetic alone (no libm
// transcendental function, no clock, no global random state), so that a
// signal is the same bits natively, in the 32-bit Windows build and in the
// page.
#ifndef PXHOST_SIGNAL_SIGNAL_H
#define PXHOST_SIGNAL_SIGNAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pxhost::signal {

// A signal as written ("sine:220Hz:5V", "noise:2V", "voice.wav",
// "env.csv#Env Out"), parsed but not yet opened.
struct SignalSpec {
    enum class Kind { Sine, Saw, Square, Noise, Impulse, Dc, Silence, File, Gate, Pulse };
    Kind kind = Kind::Silence;
    double frequencyHz = 0.0;    // sine, saw, square, gate, pulse; impulses per second (0: one impulse at frame 0)
    double amplitudeVolts = 0.0; // the peak (sine, saw, square, noise, impulse, gate, pulse) or the level (dc)
    double offsetVolts = 0.0;    // noise, gate, pulse: added to every sample
    double duty = 0.5;           // gate, pulse: the part of each period at the high level, in (0, 1)
    uint64_t seed = 1;           // noise
    std::string path;            // file, resolved against the folder given to parseSignal
    std::string channel;         // file: "" for the first, a 1-based number, or a CSV column's name
    std::string text;            // as written, for messages
    bool gateFile = false;       // file: written "FILE#CHANNEL:gate", its changes announced as a gate's
    // A signal the host announces as a gate module would its output: a
    // one-shot status at each change of level, static between (the gate
    // signal, and a file given as a gate). Any other is announced running.
    bool announcedAsGate() const { return kind == Kind::Gate || gateFile; }
    // A signal that never changes (dc, silence).
    bool constant() const { return kind == Kind::Dc || kind == Kind::Silence; }
};

// Reads `text`; a relative file path is taken from `baseDir` ("" for the
// working folder). Throws pxhost::UsageError "WHERE: ..." naming what is
// wrong and what would be right.
SignalSpec parseSignal(const std::string &text, const std::string &where, const std::string &baseDir = "");

// "" when the generator can run at `sampleRate`; otherwise why not,
// in one line without a prefix ("30000 Hz is at or above half the sample
// rate ..."). openSignal refuses the same; this lets a reader that knows
// the rate say so before the render. "" for a file.
std::string generatorProblem(const SignalSpec &spec, double sampleRate);

// The signal's samples, in sample values (10 V is 1.0), in order.
class SignalSource {
public:
    virtual ~SignalSource() = default;
    // The next `frames` samples. No allocation, no lock, no system call
    // except a file read.
    virtual void fill(float *out, int32_t frames) = 0;
    // Lines for stderr once the render is done ("voice.wav ends at 2 s
    // (frame 96000 of the render's 480000); after that the input is
    // silent"); empty when there is nothing to say.
    virtual std::vector<std::string> warnings() const { return {}; }
    // The descriptor of the file it reads, or -1.
    virtual int descriptor() const { return -1; }
};

struct OpenOptions {
    double sampleRate = 44100.0; // the render's
    uint64_t frames = 0;         // the render's length
    bool resample = false;       // a file at another rate is resampled, not refused
    int64_t limitMb = 0;         // a file larger than this is refused (0: no limit; no flag of pxhost sets one)
};

// Opens the signal for a render. Throws pxhost::UsageError
// ("WHERE: NAME: ...") for a generator at or above half the rate, and for a
// file that cannot be read, is no regular file, is at another rate (unless
// resampling), has no such channel or column. A file's header is read
// here (a CSV's rows, for its rate); its samples as fill() asks for them,
// a chunk at a time, so that memory does not grow with the render or with
// what the file claims.
std::unique_ptr<SignalSource> openSignal(const SignalSpec &spec, const OpenOptions &options, const std::string &where);

// Opens a file's signal as openSignal does and keeps it, so that the same
// signal opened later (where the module runs: in a child process, which
// inherits the descriptors) is this one, and no path is opened twice.
void openAhead(const SignalSpec &spec, const OpenOptions &options, const std::string &where);
// The descriptors of the files opened ahead and not yet taken: a child
// process keeps them open.
std::vector<int> openedDescriptors();
// Closes those not taken.
void dropOpenedAhead();

} // namespace pxhost::signal

#endif
