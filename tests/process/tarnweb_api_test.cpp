// The web remote's JSON API on 127.0.0.1 against a real daemon and library
// in a temporary root. What the daemon did is read back on its control
// socket and status segment, not through the API.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <json/json.h>

#include <atomic>
#include <thread>

#include "platform/media_id.h"
#include "tests/process/tarnweb_test_util.h"

namespace {

const char kHost[] = "http://127.0.0.1:18080";

size_t Append(char *data, size_t size, size_t n, void *out)
{
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

struct Answer {
    long status = 0;
    std::string head, body;
    Json::Value json;
};

// One request. body: JSON text for a POST (nullptr: GET). With `on`, on
// that handle, whose connection stays open for the next request when the
// server keeps it.
Answer Call(const std::string &path, const char *body = nullptr, std::vector<std::string> headers = {},
            CURL *on = nullptr)
{
    Answer a;
    CURL *c = on ? on : curl_easy_init();
    if (on)
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    std::string url = kHost + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.head);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    bool typed = false;
    for (const std::string &h : headers)
        typed = typed || h.compare(0, 13, "Content-Type:") == 0;
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
        if (!typed)
            headers.push_back("Content-Type: application/json");
    }
    struct curl_slist *list = nullptr;
    for (const std::string &h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (!on)
        curl_easy_cleanup(c);
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> r(rb.newCharReader());
    r->parse(a.body.data(), a.body.data() + a.body.size(), &a.json, nullptr);
    return a;
}

class WebApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tarntest::InPrivateNetns()) << "run under scripts/netns-run";
        std::string error;
        songs = tarnwebtest::MakeLibrary(h, "/music", 20, &error);
        ASSERT_EQ(3u, songs.size()) << error;
        ASSERT_EQ(0, h.WriteFile("/usr/tarn/etc.defaults/audio/equalizer.system",
                                 "Flat:0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0\n"
                                 "Rock:4.0 3.0 1.0 0.0 -1.0 0.0 1.0 3.0 4.0 4.5\n"));
    }
    void TearDown() override { EXPECT_TRUE(server == 0 || tarnwebtest::EndChild(h, server) == 0); }

    void StartAll(const std::string &conf = "")
    {
        ASSERT_EQ(0, h.WriteFile("/etc/tarninfo.conf", "admin_port=18080\n" + conf));
        ASSERT_EQ(0, h.Start()) << h.Error();
        server = tarnwebtest::StartSongServer(h, {"--bind", "127.0.0.1"});
        ASSERT_GT(server, 0) << "tarnweb did not listen on 18080";
    }

    Json::Value Daemon(int action, const char *param = nullptr)
    {
        std::string reply;
        Json::Value v;
        if (h.Request(action, param, &reply) == 0) {
            Json::CharReaderBuilder rb;
            std::unique_ptr<Json::CharReader> r(rb.newCharReader());
            r->parse(reply.data(), reply.data() + reply.size(), &v, nullptr);
        }
        return v;
    }
    std::vector<std::string> QueueTitles()
    {
        std::vector<std::string> titles;
        Json::Value queue = Daemon(ACT_QUEUE_LIST, "0 64");
        for (const Json::Value &u : queue["uris"])
            titles.push_back(u["title"].asString());
        return titles;
    }
    // Waits until the local player reports uri (mplayer-daemon loads it).
    bool PlayingUri(const std::string &uri)
    {
        for (int i = 0; i < 100; ++i, usleep(50 * 1000))
            if (Daemon(ACT_GET_STATUS)["CurrentUri"].asString() == uri)
                return true;
        return false;
    }
    std::string Ids(std::initializer_list<int> which)
    {
        std::string s;
        for (int i : which)
            s += (s.empty() ? "" : ",") + std::to_string(songs[i].id);
        return "[" + s + "]";
    }

    tarntest::Harness h;
    pid_t server = 0;
    std::vector<MediaSong> songs;  // A440 (mp3), E660 (flac), A880 (ogg)
};

TEST_F(WebApiTest, QueueAndTransportReachTheDaemon)
{
    StartAll();
    std::string body = "{\"ids\":" + Ids({0, 2}) + ",\"where\":\"end\"}";
    Answer a = Call("/api/library/add", body.c_str());
    ASSERT_EQ(200, a.status) << a.body;
    EXPECT_EQ(2, a.json["added"].asInt());
    EXPECT_EQ((std::vector<std::string>{"Demo Tone A440", "Demo Tone A880"}), QueueTitles());
    // "play": after the current song, and played at once.
    body = "{\"ids\":" + Ids({1}) + ",\"where\":\"play\"}";
    ASSERT_EQ(200, Call("/api/library/add", body.c_str()).status);
    EXPECT_EQ((std::vector<std::string>{"Demo Tone A440", "Demo Tone E660", "Demo Tone A880"}), QueueTitles());
    EXPECT_TRUE(PlayingUri(songs[1].path));

    // The status the page gets names the song from the queue and library.
    Answer s = Call("/api/status");
    ASSERT_EQ(200, s.status);
    EXPECT_EQ("Demo Tone E660", s.json["title"].asString());
    EXPECT_EQ("Tarn Demo Tones", s.json["album"].asString());
    EXPECT_EQ(1, s.json["index"].asInt());
    EXPECT_EQ(3, s.json["total"].asInt());
    EXPECT_EQ("local", s.json["player"]["kind"].asString());
    EXPECT_EQ("/api/cover/" + std::to_string(songs[1].id), s.json["art"].asString());

    ASSERT_EQ(200, Call("/api/queue/play", "{\"index\":2}").status);
    EXPECT_TRUE(PlayingUri(songs[2].path));
    ASSERT_EQ(200, Call("/api/player/previous", "{}").status);
    EXPECT_TRUE(PlayingUri(songs[1].path));
    ASSERT_EQ(200, Call("/api/player/volume", "{\"volume\":37}").status);
    EXPECT_EQ(37, Daemon(ACT_GET_STATUS)["Volume"].asInt());
    ASSERT_EQ(200, Call("/api/player/repeat", "{\"mode\":3}").status);
    EXPECT_EQ("Repeat All", Daemon(ACT_QUEUE_LIST, "0 1")["mode"].asString());
    a = Call("/api/player/repeat", "{}");  // the next mode after the current one
    EXPECT_EQ(1, a.json["repeat"].asInt()) << a.body;
    EXPECT_EQ("Normal", Daemon(ACT_QUEUE_LIST, "0 1")["mode"].asString());

    // A move is a remove and an insert; the playing song stays current.
    ASSERT_EQ(200, Call("/api/queue/move", "{\"from\":0,\"to\":2}").status);
    EXPECT_EQ((std::vector<std::string>{"Demo Tone E660", "Demo Tone A880", "Demo Tone A440"}), QueueTitles());
    EXPECT_EQ(0, Daemon(ACT_QUEUE_LIST, "0 1")["current"].asInt());
    ASSERT_EQ(200, Call("/api/queue/move", "{\"from\":2,\"next\":true}").status);
    EXPECT_EQ((std::vector<std::string>{"Demo Tone E660", "Demo Tone A440", "Demo Tone A880"}), QueueTitles());
    Answer q = Call("/api/queue?start=1&limit=1");
    ASSERT_EQ(200, q.status);
    EXPECT_EQ(3, q.json["total"].asInt());
    ASSERT_EQ(1u, q.json["items"].size());
    EXPECT_EQ(1, q.json["items"][0]["index"].asInt());
    EXPECT_EQ("Demo Tone A440", q.json["items"][0]["title"].asString());
    ASSERT_EQ(200, Call("/api/queue/remove", "{\"index\":1}").status);
    EXPECT_EQ((std::vector<std::string>{"Demo Tone E660", "Demo Tone A880"}), QueueTitles());
    ASSERT_EQ(200, Call("/api/queue/clear", "").status);
    EXPECT_TRUE(QueueTitles().empty());
    // Errors the daemon or the request cause are said, not swallowed.
    EXPECT_EQ(404, Call("/api/queue/move", "{\"from\":5,\"to\":0}").status);
    EXPECT_EQ(400, Call("/api/player/volume", "{\"volume\":150}").status);
    EXPECT_EQ(400, Call("/api/queue/play", "[1]").status);
    a = Call("/api/library/add", "{\"ids\":[99999]}");
    EXPECT_EQ(404, a.status);
    EXPECT_FALSE(a.json["error"].asString().empty());
}

TEST_F(WebApiTest, LibraryBrowseSearchCoverAndRescan)
{
    // A cover image in the songs' folder serves as their cover art.
    std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(200, 'j');
    ASSERT_EQ(0, h.WriteFile("/music/cover.jpg", jpeg));
    StartAll("music_dir=" + h.Path("/music") + "\n");
    Answer a = Call("/api/library/artists");
    ASSERT_EQ(200, a.status);
    ASSERT_EQ(1u, a.json["artists"].size());
    EXPECT_EQ("Tarn Demo Band", a.json["artists"][0]["name"].asString());
    EXPECT_EQ(3, a.json["artists"][0]["songs"].asInt());
    a = Call("/api/library/albums?artist=Tarn%20Demo%20Band");
    ASSERT_EQ(1u, a.json["albums"].size());
    EXPECT_EQ("Tarn Demo Tones", a.json["albums"][0]["name"].asString());
    a = Call("/api/library/songs?artist=Tarn%20Demo%20Band&album=Tarn%20Demo%20Tones");
    EXPECT_EQ(3, a.json["total"].asInt());
    EXPECT_EQ(0, Call("/api/library/songs?artist=Nobody").json["total"].asInt());

    const std::pair<const char *, int> searches[] = {
        {"/api/library/search?q=E660", 1}, {"/api/library/search?q=demo", 3},
        {"/api/library/search?q=demo%20band&field=artist", 3}, {"/api/library/search?q=demo%20band&field=title", 0},
        {"/api/library/search?q=%25", 0}, {"/api/library/search?q=Tones&field=album", 3}};
    for (auto &s : searches) {
        a = Call(s.first);
        EXPECT_EQ(200, a.status) << s.first;
        EXPECT_EQ(s.second, static_cast<int>(a.json["songs"].size())) << s.first << " " << a.body;
    }
    EXPECT_EQ("Demo Tone E660", Call("/api/library/search?q=E660").json["songs"][0]["title"].asString());

    Answer c = Call("/api/cover/" + std::to_string(songs[0].id));
    EXPECT_EQ(200, c.status);
    EXPECT_EQ(jpeg, c.body);
    EXPECT_NE(std::string::npos, c.head.find("image/jpeg"));
    EXPECT_EQ(404, Call("/api/cover/99999").status);

    // A new song in the folder comes in with a rescan; progress is readable.
    ASSERT_EQ(0, symlink(songs[0].path.c_str(), h.Path("/music/again.mp3").c_str()));
    a = Call("/api/library/rescan", "{}");
    ASSERT_EQ(200, a.status) << a.body;
    EXPECT_EQ(h.Path("/music"), a.json["folder"].asString());
    Json::Value scan;
    for (int i = 0; i < 200; ++i, usleep(50 * 1000))
        if (!(scan = Call("/api/library/scan").json)["running"].asBool())
            break;
    EXPECT_TRUE(scan["ok"].asBool()) << scan.toStyledString();
    EXPECT_EQ(4, Call("/api/library/search?q=A440").json["songs"].size() +
                     Call("/api/library/search?q=E660").json["songs"].size() +
                     Call("/api/library/search?q=A880").json["songs"].size());
}

TEST_F(WebApiTest, OnlyChangesFromTheServersOwnPagesByPost)
{
    StartAll();
    ASSERT_EQ(200, Call("/api/library/add", ("{\"ids\":" + Ids({0, 1}) + ",\"where\":\"play\"}").c_str()).status);
    ASSERT_TRUE(PlayingUri(songs[0].path));
    std::string playing = songs[0].path;
    // Changes never by GET.
    EXPECT_EQ(404, Call("/api/player/next").status);
    // Another site's page (Origin), a form (its content type), a name that
    // is not this machine's (DNS rebinding).
    EXPECT_EQ(403, Call("/api/player/next", "{}", {"Origin: http://evil.example"}).status);
    EXPECT_EQ(403, Call("/api/player/next", "{}", {"Origin: null"}).status);
    EXPECT_EQ(403, Call("/api/player/next", "{}", {"Sec-Fetch-Site: cross-site"}).status);
    EXPECT_EQ(415, Call("/api/player/next", "a=1", {"Content-Type: application/x-www-form-urlencoded"}).status);
    EXPECT_EQ(403, Call("/api/player/next", "{}", {"Host: evil.example:18080"}).status);
    EXPECT_EQ(403, Call("/api/status", nullptr, {"Host: rebound.example"}).status);
    EXPECT_EQ(403, Call("/", nullptr, {"Host: rebound.example"}).status);
    EXPECT_EQ(playing, Daemon(ACT_GET_STATUS)["CurrentUri"].asString());
    EXPECT_GE(h.CountLog("Refused cross-site POST /api/player/next"), 3) << h.Log();
    // A refused request's body is never taken for the next request on the
    // same connection (as a browser sends it after another site's form).
    CURL *one = curl_easy_init();
    EXPECT_EQ(403, Call("/api/player/stop", "x=1", {"Origin: http://evil.example",
                                                    "Content-Type: application/x-www-form-urlencoded"}, one).status);
    EXPECT_EQ(200, Call("/", nullptr, {}, one).status);
    EXPECT_EQ(415, Call("/api/player/stop", "x=1", {"Content-Type: text/plain"}, one).status);
    EXPECT_EQ(200, Call("/api/status", nullptr, {}, one).status);
    curl_easy_cleanup(one);
    // The server's own origin, localhost and addresses are fine.
    EXPECT_EQ(200, Call("/api/player/next", "{}", {"Origin: http://127.0.0.1:18080"}).status);
    EXPECT_TRUE(PlayingUri(songs[1].path));
    EXPECT_EQ(200, Call("/api/status", nullptr, {"Host: localhost:18080"}).status);
    // Song URLs for renderers keep working for any Host.
    std::string song = "/audio/webUI/audiotransfer.cgi/" + MediaIDEncryption(songs[0].id) + ".mp3";
    EXPECT_EQ(200, Call(song, nullptr, {"Host: renderer.example"}).status);
}

TEST_F(WebApiTest, PasswordProtectsTheRemoteButNotTheSongs)
{
    StartAll("web_password=\"open sesame\"\n");
    EXPECT_EQ(401, Call("/api/status").status);
    EXPECT_EQ(401, Call("/api/player/next", "{}").status);
    Answer s = Call("/api/session");
    EXPECT_TRUE(s.json["password"].asBool());
    EXPECT_FALSE(s.json["ok"].asBool());
    EXPECT_EQ(403, Call("/api/login", "{\"password\":\"open\"}").status);
    Answer in = Call("/api/login", "{\"password\":\"open sesame\"}");
    ASSERT_EQ(200, in.status);
    size_t at = in.head.find("tarnweb_session=");
    ASSERT_NE(std::string::npos, at);
    std::string cookie = in.head.substr(at, in.head.find(';', at) - at);
    EXPECT_NE(std::string::npos, in.head.find("HttpOnly"));
    EXPECT_EQ(200, Call("/api/status", nullptr, {"Cookie: " + cookie}).status);
    EXPECT_EQ(401, Call("/api/status", nullptr, {"Cookie: tarnweb_session=0123"}).status);
    // Scripts may send the password with Basic authentication.
    EXPECT_EQ(200, Call("/api/status", nullptr, {"Authorization: Basic dXNlcjpvcGVuIHNlc2FtZQ=="}).status);
    EXPECT_EQ(401, Call("/api/status", nullptr, {"Authorization: Basic dXNlcjpvcGVu"}).status);
    // The page itself loads (it asks for the password); songs stay open.
    EXPECT_EQ(200, Call("/").status);
    std::string song = "/audio/webUI/audiotransfer.cgi/" + MediaIDEncryption(songs[2].id) + ".ogg";
    EXPECT_EQ(200, Call(song).status);
}

TEST_F(WebApiTest, LiveStatusIsPushedWhenTheDaemonChanges)
{
    StartAll();
    ASSERT_EQ(200, Call("/api/library/add", ("{\"ids\":" + Ids({0, 1, 2}) + ",\"where\":\"play\"}").c_str()).status);
    std::string stream;
    std::mutex lock;
    std::atomic<bool> stop(false);
    std::thread reader([&] {
        CURL *c = curl_easy_init();
        std::string url = std::string(kHost) + "/api/events";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // gzip and br offered, as browsers do
        auto sink = +[](char *d, size_t s, size_t n, void *p) -> size_t {
            auto *ctx = static_cast<std::pair<std::string *, std::pair<std::mutex *, std::atomic<bool> *>> *>(p);
            std::lock_guard<std::mutex> g(*ctx->second.first);
            ctx->first->append(d, s * n);
            return ctx->second.second->load() ? 0 : s * n;
        };
        std::pair<std::string *, std::pair<std::mutex *, std::atomic<bool> *>> ctx{&stream, {&lock, &stop}};
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
    });
    auto seen = [&](const std::string &needle) {
        for (int i = 0; i < 100; ++i, usleep(50 * 1000)) {
            std::lock_guard<std::mutex> g(lock);
            if (stream.find(needle) != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(seen("\"title\":\"Demo Tone A440\"")) << stream;
    // Changes made by another client (straight on the control socket).
    h.Request(ACT_NEXT);
    EXPECT_TRUE(seen("\"title\":\"Demo Tone E660\"")) << stream;
    h.Request(ACT_PLAY_PAUSE);
    EXPECT_TRUE(seen("\"state\":3")) << stream;
    h.Request(ACT_SET_VOLUME, "12");
    EXPECT_TRUE(seen("\"volume\":12")) << stream;
    stop = true;
    reader.join();
    std::lock_guard<std::mutex> g(lock);
    EXPECT_NE(std::string::npos, stream.find("event: status\ndata: {")) << stream;
}

TEST_F(WebApiTest, RadioFavouritesSlotsPlayersAndEqualizer)
{
    StartAll();
    Answer r = Call("/api/radio?list=userdef");
    ASSERT_EQ(200, r.status);
    size_t before = r.json["stations"].size();
    EXPECT_EQ(400, Call("/api/radio/add", "{\"list\":\"userdef\",\"name\":\"x\",\"url\":\"file:///etc/passwd\"}").status);
    ASSERT_EQ(200, Call("/api/radio/add",
                        "{\"list\":\"userdef\",\"name\":\"Loop\",\"url\":\"http://127.0.0.1:1/loop.mp3\"}").status);
    ASSERT_EQ(200, Call("/api/radio/add",
                        "{\"list\":\"userdef\",\"name\":\"Other\",\"url\":\"http://127.0.0.1:1/o.mp3\"}").status);
    ASSERT_EQ(200, Call("/api/radio/rename", ("{\"list\":\"userdef\",\"index\":" + std::to_string(before) +
                                              ",\"name\":\"Loop FM\"}").c_str()).status);
    r = Call("/api/radio?list=userdef");
    ASSERT_EQ(before + 2, r.json["stations"].size());
    EXPECT_EQ("Loop FM", r.json["stations"][static_cast<int>(before)]["name"].asString());
    EXPECT_EQ("http://127.0.0.1:1/loop.mp3", r.json["stations"][static_cast<int>(before)]["url"].asString());
    // The file the radio list functions keep.
    EXPECT_NE(std::string::npos, h.ReadFile("/usr/tarn/etc/audio/radio/userdef.json").find("Loop FM"));
    // Playing a station of that list queues it alone.
    ASSERT_EQ(200, Call("/api/radio/play", ("{\"list\":\"userdef\",\"index\":" + std::to_string(before) + "}").c_str()).status);
    Json::Value q = Daemon(ACT_QUEUE_LIST, "0 8");
    ASSERT_EQ(1, q["total"].asInt());
    EXPECT_EQ("http://127.0.0.1:1/loop.mp3", q["uris"][0]["res"].asString());
    EXPECT_EQ("Loop FM", q["uris"][0]["title"].asString());
    ASSERT_EQ(200, Call("/api/radio/remove", ("{\"list\":\"userdef\",\"index\":" + std::to_string(before) + "}").c_str()).status);
    r = Call("/api/radio?list=userdef");
    ASSERT_EQ(before + 1, r.json["stations"].size());
    EXPECT_EQ("Other", r.json["stations"][static_cast<int>(before)]["name"].asString());
    EXPECT_EQ(404, Call("/api/radio/remove", "{\"list\":\"userdef\",\"index\":99}").status);

    // The random source, then custom slots.
    ASSERT_EQ(200, Call("/api/source", "{\"kind\":\"random\"}").status);
    EXPECT_EQ(3, Daemon(ACT_QUEUE_LIST, "0 8")["total"].asInt());
    EXPECT_EQ(400, Call("/api/source", "{\"kind\":\"custom\",\"slot\":0}").status);
    EXPECT_EQ(400, Call("/api/source", "{\"kind\":\"bogus\"}").status);
    Answer src = Call("/api/sources");
    ASSERT_EQ(200, src.status);
    EXPECT_EQ(6u, src.json["slots"].size());

    // Players: the local output selected, no renderers in this namespace.
    Answer p = Call("/api/players");
    ASSERT_EQ(200, p.status);
    EXPECT_EQ(-1, p.json["selected"]["index"].asInt());
    EXPECT_EQ(404, Call("/api/players/select", "{\"index\":3}").status);
    EXPECT_EQ(200, Call("/api/players/select", "{\"index\":-1}").status);
    EXPECT_EQ(200, Call("/api/players/refresh", "{}").status);

    // Equalizer: the profiles of the profile file; a choice is kept.
    Answer e = Call("/api/equalizer");
    ASSERT_EQ(2u, e.json["profiles"].size());
    EXPECT_EQ("Rock", e.json["profiles"][1]["name"].asString());
    EXPECT_EQ(4.5, e.json["profiles"][1]["gains"][9].asDouble());
    ASSERT_EQ(200, Call("/api/equalizer", "{\"name\":\"Rock\"}").status);
    std::string conf = h.ReadFile("/etc/tarninfo.conf");
    EXPECT_NE(std::string::npos, conf.find("audio_default_equalizer=\"Rock\"")) << conf;
    EXPECT_NE(std::string::npos, conf.find("audio_enable_equalizer=\"yes\"")) << conf;
    EXPECT_TRUE(Call("/api/equalizer").json["enabled"].asBool());
    EXPECT_EQ(404, Call("/api/equalizer", "{\"name\":\"Polka\"}").status);
    EXPECT_EQ(400, Call("/api/equalizer", "{\"gains\":[1,2,3]}").status);
    EXPECT_EQ(200, Call("/api/equalizer", "{\"gains\":[1,2,3,4,5,6,7,8,9,10]}").status);
}

}  // namespace
