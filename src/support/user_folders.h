#pragma once
// XDG user folders, read from the environment each time so tests can point them elsewhere.
#include <string>

namespace lw {

std::string homeFolder();
std::string configHome();  // $XDG_CONFIG_HOME, else ~/.config
std::string dataHome();    // $XDG_DATA_HOME, else ~/.local/share
std::string cacheHome();   // $XDG_CACHE_HOME, else ~/.cache
// "Lapwarden" under the data home: kept-videos.json and login.json live here (not created).
std::string appDataFolder();
// "Lapwarden" under the config home: the settings file lives here (not created).
std::string appConfigFolder();
// The user's videos folder: XDG_VIDEOS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Videos.
std::string videosFolder();

}  // namespace lw
