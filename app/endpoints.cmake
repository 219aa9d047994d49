# Every service address the app reaches, one line each:
#   vex_endpoint(<name> "<default>" "<what it is>")
# <name> is the member of the JSON file named by VEXLANE_ENDPOINTS that replaces the address at run
# time, and VEX_ENDPOINT_<NAME> the cache setting that replaces the default at build time.
# The README's endpoint table lists the same names.
vex_endpoint(api_url "https://api.vexlane.example/" "The service's client-API base address")
vex_endpoint(web_host "https://vexlane.example" "The service's web address (registration, terms, purchases)")
vex_endpoint(region_doh_resolver_1 "https://dns.google" "First DNS-over-HTTPS resolver of the runtime region (JSON at /resolve)")
vex_endpoint(region_doh_resolver_2 "https://dns.alidns.com" "Second DNS-over-HTTPS resolver of the runtime region (JSON at /resolve)")
vex_endpoint(region_doh_resolver_3 "https://cloudflare-dns.com" "Third DNS-over-HTTPS resolver of the runtime region (JSON at /dns-query)")
vex_endpoint(region_country_service_1 "https://ipapi.co" "First IP-information service of the runtime region (asked at /<ip>/json)")
vex_endpoint(region_country_service_2 "https://api.ip.sb/geoip" "Second IP-information service of the runtime region (asked at /<ip>)")
vex_endpoint(rule_set_geoip_cdn "https://cdn.jsdelivr.net/gh/vexlane/geoip@rule-set/" "CDN mirror of the geoip rule sets (a file name is appended)")
vex_endpoint(rule_set_geoip_raw "https://raw.githubusercontent.com/vexlane/geoip/rule-set/" "Raw-file mirror of the geoip rule sets (a file name is appended)")
vex_endpoint(rule_set_geosite_cdn "https://cdn.jsdelivr.net/gh/vexlane/geosite@rule-set/" "CDN mirror of the geosite rule sets (a file name is appended)")
vex_endpoint(rule_set_geosite_raw "https://raw.githubusercontent.com/vexlane/geosite/rule-set/" "Raw-file mirror of the geosite rule sets (a file name is appended)")
vex_endpoint(terms_url "https://vexlane.example/termofuse" "The service's terms page (about page, intro)")
vex_endpoint(privacy_url "https://vexlane.example/termofuser" "The service's privacy page (about page, intro)")
vex_endpoint(support_email "support@vexlane.example" "The service's support e-mail address (about page)")
vex_endpoint(update_manifest_url "https://vexlane.example/software/manifest/v1.json" "The update manifest")
vex_endpoint(update_heartbeat_url "https://vexlane.example/api/client/installations/heartbeat" "The installation heartbeat report")
vex_endpoint(update_installations_url "https://vexlane.example/api/client/installations" "Base of an installation's update-state and ignored-version reports")
vex_endpoint(warp_profile_url "https://vexlane.example/warp/profile" "The WARP profile that Add WARP adds outside region cn")
