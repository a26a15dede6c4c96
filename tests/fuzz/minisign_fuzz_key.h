// Made by make_minisign_corpus.sh with the seeds in corpus/minisign; do not edit.
#pragma once
inline constexpr char kFuzzKey[] = "RWT5jezUnLnw4ZBj3BvQ4dzbDmXKY/U6aduAwNQfH1CYNWKXck0iupk1";
inline constexpr char kData[] =
    "http://kelmora.example/\r\nm1\r\nm2\r\nm3\r\nhttp://kelmora.example/ads/\r\n";
