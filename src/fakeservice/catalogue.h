// The catalogue's calls on a FakeService, answered from fixed texts: the game
// list, a game's rules and its pictures by version.
#pragma once

#include <map>
#include <string>

#include "fakeservice/fakeservice.h"

namespace velmo::fakeservice {

// GET /v1/games answers list (a JSON array).
void ServeGames(FakeService& s, std::string list);
// GET /v1/games/<id>/rules answers rules (a JSON record).
void ServeRules(FakeService& s, const std::string& id, std::string rules);
// GET /v1/games/<id>/icon?v=<version> answers the bytes of that version,
// and 404 for any other version.
void ServePictures(FakeService& s, const std::string& id, std::map<std::string, std::string> byVersion);

// A small valid PNG picture.
std::string SamplePNG();

}  // namespace velmo::fakeservice
