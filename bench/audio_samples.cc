// Writes audio captcha replies for offline study (bench/audio_asr.sh feeds
// them to a speech recogniser):
//   audio_samples DIR COUNT [LANG]
// DIR/NNN.wav holds the reply for the NNN-th answer line of DIR/answers.txt;
// answers are drawn as the service draws them (four characters, lower case).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "audio/audio.h"
#include "captcha/rand.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR COUNT [LANG]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const std::string lang = argc > 3 ? argv[3] : "en";
  std::ofstream answers(dir + "/answers.txt");
  glyphgate::audio::Voices voices;
  for (int i = 0; i < count; ++i) {
    std::string answer = glyphgate::captcha::RandText(4);
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto wav = voices.Render(answer, lang);
    if (!wav.ok()) {
      std::fprintf(stderr, "%s\n", wav.status().message().c_str());
      return 1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/%03d.wav", i);
    std::ofstream(dir + name, std::ios::binary) << *wav;
    answers << answer << "\n";
  }
  return answers.good() ? 0 : 1;
}
