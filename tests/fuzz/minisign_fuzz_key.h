// Made by make_minisign_corpus.sh with the seeds in corpus/minisign; do not edit.
#pragma once
inline constexpr char kFuzzKey[] = "RWT5jezUnLnw4ZBj3BvQ4dzbDmXKY/U6aduAwNQfH1CYNWKXck0iupk1";
inline constexpr char kData[] =
    "http://kelmora.example/\r\nm1\r\nm2\r\nm3\r\nhttp://kelmora.example/ads/\r\n";
// Two of the seeds, which the fuzzer checks it accepts before it starts.
inline constexpr char kPrehashedSeed[] =
    R"minisig(untrusted comment: signature from minisign secret key
RUT5jezUnLnw4cpcEfFPoHEMj5635+bysQ4+3eJxXOhlZbPLMn+xWOneLc2eiKwC7jI9yC7tMpwNeWLEzGtO8VdyMO/7zCZ8QwU=
trusted comment: timestamp:1798717190	file:1.fgp	hashed
BRgIobbDZEJYYid3fHwHVlln8eo5j6Tzbqigbc0896G38VHksH6a8N7o+kUkv4IuFMJ+OY45hMWqw0P20bMzCQ==)minisig";
inline constexpr char kLegacySeed[] =
    R"minisig(untrusted comment: signature from minisign secret key
RWT5jezUnLnw4bx6anBhoYyBcQ9QWUItNY5GtKFBbzCpz0s+ggQkBmZyY+QasbCivztC3eYlDM0rvWtvrvq6FbfNSiETsNzHIAY=
trusted comment: timestamp:1798717190	file:1.fgp
bDZp5UU9DrWT6kCkqkOdK4VJ1f4m6h27WpLFGinv97mRMHfaBaXY9osRtTQjg0MzoPgumYyfucY9T6m4/3iuDA==)minisig";
