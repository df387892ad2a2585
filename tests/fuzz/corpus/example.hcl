
# the same in HCL
proxy { address = "127.0.0.1:8080" }
kest { host = "https://user:pw@cms.example:8443/base?lang=de" }
cache {
  autoUpdateDuration = "10m"
  directory = "/var/cache/x"
}
channels {
  hook = [{ type = "velto", url = "http://a.example/v", method = "PUT", key = "k1", verify-tls = false }]
  plain = [{ url = "http://b.example/first" }, { url = "http://b.example/second", type = "Slack" }]
  chat = [{ type = "slack", url = "https://hooks.slack.example/x", channel = "#news", verify-tls = false, key = "ignored" }]
  MyHook = [{ url = "http://c.example/" }]
}
callbacks {
  notifyOnUpdate = [
    { workspace = "stage", channel = "hook" },
    { channel = "chat" },
    { channel = "MyHook" },   // refers to a name that was lower-cased
    { workspace = "live" },
    "not a map",
  ]
}
