/*
 * Looks up short English descriptions of music genres by node name in a fixed table built into the
 * program. The table is the single source: one function exposes it whole, one searches it for a
 * single node, and one copies it into a map that the caller owns. The search relies on the entries
 * standing in strictly ascending byte order, and a check at compile time stops the build when they
 * do not. All of the data is constant, so no setup call is needed, the functions can be called in
 * any order, and concurrent readers share nothing that changes.
 */
#include "genres/genre_editorial.h"

#include <algorithm>
#include <array>

namespace orvane::genres {

namespace {
namespace genre_editorial {

// Sorted by node name in byte order: the lookup is a binary search.
constexpr std::array<EditorialGenreText, 187> kTexts = {{
    {"Acid House",
     "Acid house grew out of Chicago in the mid-1980s, laying the squelch of the Roland TB-303 "
     "over bare drum machine beats. Phuture's Acid Tracks set the template, and the sound fuelled "
     "Britain's warehouse parties."},
    {"Acid Jazz",
     "Acid jazz blends jazz improvisation with the grooves of funk, soul and hip-hop, a sound born "
     "in London clubs in the late 1980s. Incognito, the Brand New Heavies, Galliano and Jamiroquai "
     "brought it to a wide audience."},
    {"Acid Techno",
     "Acid techno drives the squealing TB-303 line through harder, faster techno rhythms. It took "
     "hold in the squat parties and free festivals of 1990s London, around Chris Liberator and the "
     "Stay Up Forever label."},
    {"African R&B",
     "African R&B joins the smooth vocals and polished production of American R&B to local "
     "rhythms, languages and pop styles. Nigeria, Ghana and South Africa are its strongest "
     "centres, and it helped give rise to Afrobeats."},
    {"African Traditions",
     "Africa's music traditions run from the griot songs and kora of West Africa to Congolese "
     "rumba, Ethiopian jazz and South African township styles. Layered rhythms and "
     "call-and-response singing run through much of it."},
    {"Afrobeats",
     "Afrobeats is the West African pop sound that rose in Nigeria and Ghana in the 2000s, mixing "
     "highlife, hip-hop, dancehall and R&B over bouncing drums. Wizkid, Davido and Burna Boy took "
     "it around the world."},
    {"Alternative Dance",
     "Alternative dance brings club beats into guitar bands, a crossover that began with post-punk "
     "and new wave acts in the 1980s. New Order, the Happy Mondays and later LCD Soundsystem are "
     "among its landmarks."},
    {"Alternative Metal",
     "Alternative metal pairs heavy, downtuned riffs with odd song structures and touches of "
     "grunge, funk, industrial or punk. It rose in the late 1980s and 1990s with Faith No More, "
     "Jane's Addiction, Tool and Deftones."},
    {"Alternative Pop/Rock",
     "Alternative pop/rock sits between the independent spirit of alternative music and the hooks "
     "of mainstream pop. It covers radio-friendly 1990s guitar bands such as Counting Crows, "
     "Weezer and the Goo Goo Dolls."},
    {"Alternative R&B",
     "Alternative R&B takes soul and R&B singing into moodier, more experimental territory, with "
     "sparse electronic production. Frank Ocean, the Weeknd, FKA twigs and SZA shaped it in the "
     "2010s."},
    {"Alternative Rap",
     "Alternative rap stretches hip-hop beyond its mainstream forms, drawing on jazz, rock and "
     "psychedelia. De La Soul and A Tribe Called Quest pioneered it, and OutKast carried it "
     "forward."},
    {"Alternative/Indie Rock",
     "Alternative and indie rock grew from the punk underground of the 1980s, as bands put out "
     "records on independent labels and won over college radio. The Pixies, Sonic Youth and the "
     "Smiths laid its foundations before Nirvana broke through."},
    {"Ambient",
     "Ambient music favours atmosphere over rhythm and melody, with slowly shifting textures that "
     "reward attention or fade into the background. Brian Eno named it in the 1970s, and the Orb "
     "and Aphex Twin later took it further."},
    {"Ambient House",
     "Ambient house blends the beats and synthesizers of house with the drifting textures of "
     "ambient, at slower tempos. It emerged in London's chill-out rooms around 1989, led by the "
     "Orb and the KLF."},
    {"Ambient Pop",
     "Ambient pop wraps pop songs in hazy, atmospheric production, with reverberant textures and "
     "soft vocals that drift rather than drive. Cocteau Twins, Julee Cruise, Enya and later Beach "
     "House show its range."},
    {"Ambient Techno",
     "Ambient techno joins the precision of techno to the calm and space of ambient music, often "
     "dropping the beat to a soft pulse. Aphex Twin, the Black Dog and Biosphere defined it in the "
     "early 1990s."},
    {"Art Rock",
     "Art rock takes rock in an ambitious, experimental direction, borrowing from classical music "
     "and the avant-garde. It flourished in the late 1960s and 1970s with the Velvet Underground, "
     "Roxy Music and David Bowie."},
    {"Asian Pop",
     "Asian pop covers the popular music of East and Southeast Asia, from Japanese and Korean idol "
     "groups to Mandopop and Cantopop ballads. Polished production, strong visuals and devoted fan "
     "cultures mark much of it."},
    {"Avant-Garde",
     "Avant-garde music challenges the conventions of harmony, form and sound, through chance "
     "methods, extended techniques, noise and electronics. John Cage, Karlheinz Stockhausen and "
     "Pauline Oliveros helped shape it."},
    {"Bass Music",
     "Bass music is a broad name for the British styles that grew from jungle, garage, dubstep and "
     "grime, held together by deep sub-bass. Joy Orbison and Pearson Sound blurred the lines "
     "between them."},
    {"Bassline",
     "Bassline is a form of UK garage from Sheffield and the north of England, built on wobbling, "
     "melodic basslines. It peaked in the mid-2000s and reached the charts with T2's Heartbroken."},
    {"Bedroom Pop",
     "Bedroom pop is lo-fi, intimate pop made at home on laptops, often soft, dreamy and "
     "confessional. It spread through SoundCloud and YouTube in the 2010s with artists such as "
     "Clairo, Rex Orange County and Cuco."},
    {"Big Band",
     "Big band jazz is played by large ensembles with sections of saxophones, trumpets and "
     "trombones, playing written arrangements with room for solos. It ruled the swing era with "
     "Duke Ellington, Count Basie and Benny Goodman."},
    {"Big Beat",
     "Big beat merges breakbeats, rock riffs, acid squelches and huge samples into loud, "
     "party-ready electronic music. It was a British sound of the mid-to-late 1990s, led by the "
     "Chemical Brothers and Fatboy Slim."},
    {"Black Metal",
     "Black metal uses tremolo-picked guitars, blast beats, shrieked vocals and raw, cold "
     "production. Venom and Bathory laid the groundwork, and the Norwegian scene of Mayhem and "
     "Darkthrone defined it."},
    {"Blues",
     "The blues grew out of African American life in the Deep South around 1900, built on the "
     "twelve-bar form, blue notes and call-and-response. From Robert Johnson to Muddy Waters, it "
     "shaped nearly all later popular music."},
    {"Blues-Rock",
     "Blues-rock plays the forms and feeling of the blues with the volume and drive of rock, "
     "around long guitar solos. It took shape in the 1960s with Cream, Jimi Hendrix and Led "
     "Zeppelin, and later Stevie Ray Vaughan."},
    {"Bossa Nova",
     "Bossa nova arose in Rio de Janeiro in the late 1950s, softening samba into a gentle guitar "
     "rhythm with cool jazz harmonies and quiet singing. João Gilberto and Antônio Carlos Jobim "
     "carried it around the world."},
    {"Brazilian Traditions",
     "Brazil's music draws on African, Portuguese and indigenous roots, from samba and choro in "
     "Rio to forró in the northeast and the regional rhythms behind MPB. Its songs have left a "
     "deep mark on jazz."},
    {"Breakcore",
     "Breakcore chops and mangles breakbeats at extreme speed amid distorted bass, noise and "
     "mismatched samples. It grew in the late 1990s and 2000s around Venetian Snares, DJ Scud and "
     "the Planet Mu label."},
    {"British Rap",
     "British rap rhymes in British accents and slang over beats that take in reggae, jungle and "
     "garage as well as American hip-hop. London Posse and Roots Manuva paved the way for grime, "
     "UK drill, Skepta and Stormzy."},
    {"Britpop",
     "Britpop was a 1990s British guitar-pop movement that looked back to the Beatles, the Kinks "
     "and the Jam, with big choruses and wry, very British lyrics. Oasis, Blur, Pulp and Suede led "
     "it to the top of the charts."},
    {"Broken Beat",
     "Broken beat is a West London style of off-kilter rhythms mixing jazz, soul, funk and house, "
     "born in the late 1990s. Bugz in the Attic, IG Culture and Dego of 4hero built it around the "
     "club night Co-Op."},
    {"Chamber Music",
     "Chamber music is classical music for a small group of players, one to a part, as in a string "
     "quartet. Haydn, Beethoven and Bartók wrote many of its high points."},
    {"Chamber Pop",
     "Chamber pop dresses pop songs in strings, horns, woodwinds and piano. Echoing 1960s baroque "
     "pop, it flourished in the 1990s with Belle and Sebastian and the Divine Comedy."},
    {"Children's",
     "Children's music is written and performed for young listeners, from lullabies and nursery "
     "rhymes to sing-alongs and learning songs. Raffi, the Wiggles and Sesame Street are among its "
     "best-known voices."},
    {"Chillwave",
     "Chillwave is a hazy, nostalgic style of the late 2000s, pairing lo-fi synths and heavy "
     "effects with washed-out vocals and soft dance grooves. Washed Out, Toro y Moi and Neon "
     "Indian led it, and music blogs spread it."},
    {"Chiptunes",
     "Chiptune music is made with the sound chips of old computers and game consoles, or in "
     "imitation of them, full of square waves and fast arpeggios. It lives on with trackers such "
     "as LSDJ on the Game Boy."},
    {"City Pop",
     "City pop is a sleek Japanese style of the late 1970s and 1980s, mixing soft rock, funk, jazz "
     "and disco. Tatsuro Yamashita and Mariya Takeuchi are its best-known names, rediscovered "
     "online in the 2010s."},
    {"Classical",
     "Classical music spans the Western art music tradition from medieval chant through the "
     "Baroque and Romantic eras to the present. Bach, Mozart, Beethoven and Stravinsky are a few "
     "of its great composers."},
    {"Cloud Rap",
     "Cloud rap is a hazy, dreamy style of hip-hop built on ethereal, reverb-soaked beats and "
     "often drowsy delivery. It grew online around 2010 with Lil B, the producer Clams Casino, "
     "A$AP Rocky and Sweden's Yung Lean."},
    {"Club/Dance",
     "Club and dance music covers the electronic styles made for DJs and the dance floor, from "
     "disco and house to techno, trance and EDM. Steady beats, seamless mixes and a big sound "
     "system shape it."},
    {"Comedy",
     "Comedy recordings capture stand-up routines, sketches and humorous monologues, and at times "
     "comic songs. Bob Newhart, Richard Pryor and George Carlin made comedy albums a staple of the "
     "record shop."},
    {"Comedy/Spoken",
     "Comedy and spoken word recordings put the voice first: stand-up sets, sketches, poetry "
     "readings, speeches and audiobooks. They range from the albums of Richard Pryor and Monty "
     "Python to poets reading their own work."},
    {"Contemporary Jazz",
     "Contemporary jazz is the jazz of recent decades, blending the tradition with funk, rock, "
     "electronic music, hip-hop and world music. Pat Metheny, Kamasi Washington and Esperanza "
     "Spalding show its range."},
    {"Contemporary R&B",
     "Contemporary R&B is the polished, production-led rhythm and blues of the 1980s onward, "
     "blending soul vocals with hip-hop beats, funk and pop. Whitney Houston, Janet Jackson, TLC, "
     "Usher and Beyoncé shaped its sound."},
    {"Country",
     "Country music began in the rural American South in the 1920s, drawing on folk, blues and "
     "gospel, with fiddle and steel guitar. Nashville became its home, and Hank Williams, Johnny "
     "Cash and Dolly Parton its icons."},
    {"Dance-Pop",
     "Dance-pop is upbeat pop music made for the dance floor, with strong hooks, electronic "
     "production and a steady four-on-the-floor beat. Madonna, Kylie Minogue, Britney Spears and "
     "Lady Gaga are among its biggest stars."},
    {"Dance-Rock",
     "Dance-rock fuses rock instruments and attitude with danceable rhythms from disco and funk. "
     "It runs from the post-punk grooves of Talking Heads and Blondie to the 2000s revival of "
     "Franz Ferdinand."},
    {"Dancehall",
     "Dancehall emerged in Jamaica in the late 1970s and 1980s, sparser and faster than roots "
     "reggae, with deejays toasting over digital riddims. Yellowman, Shabba Ranks and Beenie Man "
     "are among its leading voices."},
    {"Dark Ambient",
     "Dark ambient creates ominous, brooding soundscapes from drones, low rumbles and distant "
     "noise. It grew out of industrial music, with Lustmord and the Cold Meat Industry label at "
     "its core."},
    {"Darkwave",
     "Darkwave is a dark, melancholy strain of new wave and post-punk, built on cold synthesizers, "
     "brooding vocals and minor keys. It grew alongside gothic rock in the 1980s, with Clan of "
     "Xymox among its early names."},
    {"Death Metal",
     "Death metal is an extreme form of heavy metal with downtuned guitars, fast tremolo riffs, "
     "blast beats and deep, growled vocals. Florida bands such as Death, Morbid Angel and Obituary "
     "shaped it in the late 1980s."},
    {"Deep House",
     "Deep house is a warm, soulful form of house music with jazz-tinged chords and rich "
     "basslines. It grew in Chicago and New York in the mid-1980s, and Larry Heard's records as Mr "
     "Fingers did much to define it."},
    {"Detroit Techno",
     "Detroit techno is the original techno, created in the mid-1980s by Juan Atkins, Derrick May "
     "and Kevin Saunderson. It blends cold, futuristic electronics with soulful melody, inspired "
     "by Kraftwerk and funk."},
    {"Dirty South",
     "Dirty South is the bass-heavy hip-hop of the American South, with booming 808s, chanted "
     "hooks and regional slang. Atlanta, Houston, New Orleans and Memphis drove it, with acts such "
     "as OutKast, UGK, Ludacris and Lil Jon."},
    {"Disco",
     "Disco was the dance music of the 1970s, with four-on-the-floor beats, lush strings, funky "
     "basslines and soaring vocals. Born in New York clubs, it became a craze through Donna "
     "Summer, the Bee Gees and Chic."},
    {"Downtempo",
     "Downtempo is relaxed, slow electronic music with laid-back beats, warm textures and jazz "
     "samples. It grew from the chill-out rooms of the 1990s, with Kruder & Dorfmeister and "
     "Thievery Corporation."},
    {"Dream Pop",
     "Dream pop is an ethereal style of alternative rock and pop, with layered, reverb-drenched "
     "guitars and breathy vocals. Cocteau Twins defined it in the 1980s, and Mazzy Star, Slowdive "
     "and Beach House followed."},
    {"Dub",
     "Dub grew out of Jamaican reggae in the late 1960s and 1970s, as studio engineers stripped "
     "tracks down to drums and bass and reshaped them with echo. King Tubby and Lee Perry made the "
     "mixing desk an instrument."},
    {"Dubstep",
     "Dubstep is a dark, bass-driven style from South London in the early 2000s, with half-time "
     "beats at about 140 beats per minute and deep sub-bass. Skream and Benga shaped it. Skrillex "
     "later took a louder form to America."},
    {"EDM",
     "EDM is the big-room electronic dance music that ruled festivals and pop charts in the 2010s, "
     "built on soaring build-ups and drops. David Guetta, Avicii and Calvin Harris are among its "
     "best-known names."},
    {"Easy Listening",
     "Easy listening is gentle, melodic music with lush orchestral arrangements, soft vocals and "
     "familiar tunes, made for relaxing. It peaked in the 1950s and 1960s with Mantovani, Percy "
     "Faith and Burt Bacharach."},
    {"Electro",
     "Electro is a style of electronic funk from early 1980s New York, built on the Roland TR-808, "
     "robotic vocals and synth riffs inspired by Kraftwerk. Afrika Bambaataa's Planet Rock "
     "launched it."},
    {"Electro-Industrial",
     "Electro-industrial merges the harsh textures of industrial music with electronic dance beats "
     "and distorted vocals. It emerged in Vancouver in the mid-1980s with Skinny Puppy and Front "
     "Line Assembly."},
    {"Electronic",
     "Electronic music is made mainly with synthesizers, drum machines, samplers and computers. "
     "Since Kraftwerk its branches have grown to include house, techno, ambient and drum and "
     "bass."},
    {"Electronica",
     "Electronica is a broad term for electronic music made for listening as much as dancing, "
     "often melodic and textured. It became popular in the 1990s with artists such as Björk, Moby "
     "and Boards of Canada."},
    {"Emo",
     "Emo grew out of the Washington hardcore punk scene in the mid-1980s, turning its energy "
     "toward confessional lyrics and dynamic, melodic songs. Rites of Spring shaped it, and My "
     "Chemical Romance took it mainstream."},
    {"Euro-Dance",
     "Eurodance is the bright European dance-pop of the early and mid-1990s, pairing pounding "
     "beats with a sung chorus and a rapped verse. 2 Unlimited, Haddaway, Culture Beat and Corona "
     "filled the charts with it."},
    {"Experimental",
     "Experimental music pushes past the usual rules of song form, harmony and sound, with noise, "
     "found sounds and improvisation. Captain Beefheart, the Residents and Throbbing Gristle "
     "tested rock's limits."},
    {"Experimental Electronic",
     "Experimental electronic music uses synthesizers, tape, computers and processing to explore "
     "new sounds. It runs from the studio works of Pierre Schaeffer and Delia Derbyshire to "
     "Autechre."},
    {"Experimental Rock",
     "Experimental rock keeps rock's instruments while breaking its conventions through noise, odd "
     "structures and studio experiments. The Velvet Underground, Can and Sonic Youth are its "
     "touchstones."},
    {"Folk",
     "Folk music is the traditional music handed down within communities and the songwriting that "
     "grew from it. The 1960s revival of Pete Seeger, Joan Baez and Bob Dylan brought it to a wide "
     "audience."},
    {"French",
     "French music covers the songs of France and the French-speaking world, above all chanson, "
     "where the lyric and the voice come first. Édith Piaf, Jacques Brel and Serge Gainsbourg are "
     "among its great figures."},
    {"French House",
     "French house is a funky, filtered form of house music from late 1990s Paris, built on looped "
     "disco samples, phaser sweeps and heavy compression. Daft Punk, Cassius, Stardust and Modjo "
     "made it a worldwide success."},
    {"Funk",
     "Funk puts the groove first, with syncopated basslines, tight rhythm guitar and punchy horns. "
     "James Brown created it in the mid-1960s, and Sly and the Family Stone and Parliament built "
     "on it."},
    {"Funk Metal",
     "Funk metal fuses heavy metal riffs with the slap bass and syncopated rhythms of funk. It "
     "peaked in the late 1980s and early 1990s with Living Colour, Faith No More, Primus and the "
     "Red Hot Chili Peppers."},
    {"G-Funk",
     "G-funk is a West Coast hip-hop style of the early 1990s, with slow, rolling grooves, whining "
     "synthesizers and Parliament samples. The album The Chronic launched it in 1992, and Snoop "
     "Dogg and Warren G defined it."},
    {"Gabba",
     "Gabba, or gabber, is an extreme form of hardcore techno from Rotterdam in the early 1990s, "
     "with distorted, pounding kick drums. Neophyte and DJ Paul Elstak were at the heart of its "
     "scene."},
    {"Gangsta Rap",
     "Gangsta rap tells hard, often violent stories of street life, crime and survival over heavy "
     "beats and funk samples. It grew from Schoolly D and Ice-T in the mid-1980s and took off with "
     "NWA."},
    {"Garage",
     "Garage takes its name from New York's Paradise Garage, where Larry Levan played soulful, "
     "gospel-tinged dance music in the 1980s. In Britain it became the faster, skippier UK garage "
     "that later fed grime and dubstep."},
    {"Garage Punk",
     "Garage punk combines the raw, lo-fi energy of 1960s garage rock with the speed and "
     "aggression of punk. The Sonics and the Stooges were its forerunners, and the Gories and the "
     "Oblivians carried it on."},
    {"Glitch",
     "Glitch builds music from digital errors: skipping CDs, clicks, crackles, bit crushing and "
     "other sounds of failure. It emerged in the 1990s with Oval, Alva Noto and the Mille Plateaux "
     "label's Clicks & Cuts series."},
    {"Global Jazz",
     "Global jazz blends jazz improvisation with traditions from around the world, from Brazil to "
     "Africa and India. Dizzy Gillespie, Abdullah Ibrahim and Anouar Brahem show its reach."},
    {"Goa Trance",
     "Goa trance grew from the all-night beach parties of Goa in India around 1990, with hypnotic, "
     "psychedelic melodies and rolling basslines. Goa Gil, Juno Reactor and Hallucinogen were "
     "central to the scene."},
    {"Grime",
     "Grime emerged in East London in the early 2000s, pairing the jagged, square-wave beats of UK "
     "garage with fast, aggressive MC delivery. Wiley, Dizzee Rascal and Skepta took it from "
     "pirate radio to the charts."},
    {"Grindcore",
     "Grindcore is a brutally short and fast fusion of hardcore punk and death metal, with blast "
     "beats and songs often under a minute long. Napalm Death pioneered it in Birmingham in the "
     "1980s, alongside Repulsion."},
    {"Grunge",
     "Grunge is a heavy, murky style of alternative rock from Seattle in the late 1980s, mixing "
     "punk, metal and angst. Nirvana, Pearl Jam, Soundgarden and Alice in Chains took it worldwide "
     "in the early 1990s."},
    {"Happy Hardcore",
     "Happy hardcore is a fast, euphoric form of hardcore rave with bouncy beats, piano riffs and "
     "sped-up vocals. It grew in Britain in the mid-1990s, with DJ Hixxy and Brisk among its "
     "leading figures."},
    {"Hard Rock",
     "Hard rock is loud, guitar-driven rock with powerful riffs, pounding drums and strong vocals, "
     "rooted in blues-rock and garage rock. Led Zeppelin, Deep Purple, AC/DC and Aerosmith defined "
     "it in the 1970s."},
    {"Hardcore Punk",
     "Hardcore punk is a faster, harder and more aggressive form of punk that emerged around 1980 "
     "in the United States. Black Flag, Minor Threat and Bad Brains built it through a "
     "do-it-yourself network of labels and zines."},
    {"Hardcore Techno",
     "Hardcore techno is the fastest and harshest branch of techno, with distorted kick drums, "
     "aggressive samples and tempos above 160 beats per minute. It grew in the early 1990s in "
     "Rotterdam, Frankfurt and Britain."},
    {"Heavy Metal",
     "Heavy metal is loud, powerful rock built on distorted guitar riffs, thundering drums and "
     "emphatic vocals. Black Sabbath founded it in Birmingham around 1970, and Judas Priest, Iron "
     "Maiden and Metallica followed."},
    {"Hi-NRG",
     "Hi-NRG is a fast, high-energy dance music that grew out of disco around 1980, with pulsing "
     "synth basslines and driving beats. Patrick Cowley and the hits of Stock Aitken Waterman made "
     "it a fixture of gay clubs."},
    {"House",
     "House music began in Chicago clubs in the early 1980s, a four-on-the-floor dance music of "
     "drum machines and soulful vocals that grew from disco. Frankie Knuckles and Marshall "
     "Jefferson shaped it."},
    {"Hyperpop",
     "Hyperpop exaggerates pop into a maximalist, glitchy collage of pitched-up vocals, distorted "
     "bass and sugary hooks. It grew from the PC Music label and SOPHIE in the 2010s and reached a "
     "wide audience through 100 gecs."},
    {"IDM",
     "IDM is electronic music made more for listening than dancing, with complex rhythms and "
     "intricate programming. Warp Records launched it in the early 1990s, and Aphex Twin, Autechre "
     "and Squarepusher are its leading names."},
    {"Illbient",
     "Illbient is a dark, dub-heavy ambient style from New York in the mid-1990s, mixing hip-hop "
     "beats, turntables, noise and urban field recordings. DJ Spooky, Byzar and Sub Dub were "
     "central to its scene."},
    {"Indie Electronic",
     "Indie electronic brings the spirit and songwriting of indie rock together with synthesizers, "
     "drum machines and laptop production. The Postal Service, Caribou, Hot Chip and Grimes show "
     "the range of the style."},
    {"Indie Folk",
     "Indie folk takes the acoustic guitars, harmonies and intimate songwriting of folk into the "
     "indie scene. Iron & Wine, Bon Iver, Fleet Foxes and Sufjan Stevens are among its best-known "
     "artists."},
    {"Indie Pop",
     "Indie pop is melodic, jangly guitar pop made outside the major labels, often sweet, wistful "
     "and unpolished. It grew from the C86 scene and Sarah Records in 1980s Britain, and Belle and "
     "Sebastian carried it on."},
    {"Indie Rock",
     "Indie rock is guitar rock made in the spirit of independent labels, valuing personality over "
     "polish. Pavement, Built to Spill, Modest Mouse and the Strokes are among its touchstones."},
    {"Industrial",
     "Industrial music uses harsh electronics, tape loops, noise and machine rhythms to make "
     "confrontational, abrasive sound. Throbbing Gristle and Cabaret Voltaire founded it in the "
     "1970s, and Nine Inch Nails widened its reach."},
    {"Industrial Metal",
     "Industrial metal combines heavy metal guitars with the electronics and mechanical rhythms of "
     "industrial music. Ministry, Nine Inch Nails, Fear Factory and Rammstein are among its "
     "best-known acts."},
    {"Instrumental Hip-Hop",
     "Instrumental hip-hop leaves out the MC and puts the beat at the centre, built from sampled "
     "loops, chopped breaks and layered textures. DJ Shadow, J Dilla, Madlib and Nujabes are among "
     "its most admired producers."},
    {"International",
     "International covers the music of the world beyond the Anglo-American mainstream, from folk "
     "traditions to modern pop. It takes in African, Latin, Asian and European styles."},
    {"J-Pop",
     "J-pop is Japanese popular music, blending Western pop, rock and electronic styles with "
     "Japanese melody and language. It boomed in the 1990s with Hikaru Utada, Namie Amuro and "
     "Ayumi Hamasaki."},
    {"Jazz",
     "Jazz began in New Orleans in the early twentieth century, blending blues, ragtime and brass "
     "band music with improvisation and swing. Bebop, cool, modal and free jazz followed. Louis "
     "Armstrong, Duke Ellington, Charlie Parker and Miles Davis are among its giants."},
    {"Jazz-Pop",
     "Jazz-pop combines the harmonies and smooth arrangements of jazz with the accessible melodies "
     "and structures of pop songs. Steely Dan, Michael Franks, Sade and Norah Jones found a home "
     "between the two."},
    {"Juke/Footwork",
     "Juke and footwork are fast Chicago dance styles at about 160 beats per minute, built on "
     "chopped vocals and skittering drums. Juke grew from ghetto house in the 1990s, and footwork, "
     "led by RP Boo and DJ Rashad, from its dance battles."},
    {"Jungle/Drum'n'Bass",
     "Jungle and drum and bass grew from the British rave scene of the early 1990s, built on fast, "
     "chopped-up breakbeats and deep, rolling basslines. Goldie, LTJ Bukem and Roni Size are among "
     "its pioneers."},
    {"K-Pop",
     "K-pop is South Korean popular music, with glossy songs mixing pop, hip-hop and R&B and sharp "
     "choreography. Seo Taiji and Boys opened its modern era, and BTS and Blackpink made it "
     "global."},
    {"Latin",
     "Latin music covers the styles of Latin America, Spain and Latino communities in the United "
     "States, from salsa and bachata to tango, cumbia and reggaeton. Its rhythms draw on African "
     "and Spanish roots."},
    {"Latin Jazz",
     "Latin jazz combines jazz harmony and improvisation with Afro-Cuban and other Latin American "
     "rhythms, played on congas and timbales. Dizzy Gillespie with Chano Pozo, Machito and Tito "
     "Puente shaped it from the 1940s on."},
    {"Latin Pop",
     "Latin pop is pop music sung mainly in Spanish or Portuguese, blending mainstream pop "
     "production with Latin rhythms and melodies. Julio Iglesias, Gloria Estefan, Ricky Martin and "
     "Shakira are among its biggest stars."},
    {"Left-Field Pop",
     "Left-field pop takes the hooks and song forms of pop and bends them with unusual sounds, "
     "structures or production. Kate Bush, Björk and Grimes show the breadth of the style."},
    {"Lo-Fi",
     "Lo-fi music embraces low-fidelity recording, with tape hiss and rough edges as part of its "
     "charm. It grew through the cassette culture of the 1980s and 1990s with Daniel Johnston, "
     "Sebadoh and Guided by Voices."},
    {"Lounge",
     "Lounge music is the relaxed, cocktail-hour sound of the 1950s and 1960s, with light jazz and "
     "exotic percussion. Martin Denny, Les Baxter and Esquivel defined it, and a 1990s revival "
     "brought it back."},
    {"Microhouse",
     "Microhouse is a minimal, detailed form of house built from tiny clicks, cuts and "
     "micro-samples over a steady groove. It emerged in Germany around 2000, with the Kompakt and "
     "Perlon labels and artists such as Akufen."},
    {"Minimal Techno",
     "Minimal techno strips techno down to its essentials, with sparse, repetitive patterns and "
     "subtle changes over long tracks. Robert Hood and Basic Channel pioneered it in the 1990s, "
     "and Richie Hawtin followed."},
    {"Neo-Psychedelia",
     "Neo-psychedelia revives the swirling sounds of 1960s psychedelic rock with modern "
     "production, from the 1980s onward. The Flaming Lips, Mercury Rev, Animal Collective and Tame "
     "Impala are among its leading names."},
    {"Neo-Soul",
     "Neo-soul blends classic 1970s soul with hip-hop, jazz and funk, favouring live instruments "
     "and introspective lyrics. It emerged in the mid-1990s with D'Angelo, Erykah Badu, Maxwell "
     "and Lauryn Hill."},
    {"New Age",
     "New age music is calm, meditative music for relaxation and reflection, often using "
     "synthesizers, acoustic instruments and nature sounds. It grew in the 1970s and 1980s with "
     "the Windham Hill label and Kitaro."},
    {"New Wave",
     "New wave grew from punk in the late 1970s, keeping its energy while adding synthesizers, "
     "catchy hooks and art-school quirkiness. Blondie, Talking Heads, Elvis Costello and the Cars "
     "were among its best-known acts."},
    {"Noise",
     "Noise music treats harsh, distorted sound as material in its own right, often without melody "
     "or rhythm. Merzbow and the Japanese noise scene, Whitehouse and Wolf Eyes are among its "
     "leading figures."},
    {"Noise Pop",
     "Noise pop buries sweet, catchy pop melodies under walls of guitar feedback and distortion. "
     "The Jesus and Mary Chain set the template in the mid-1980s, and Dinosaur Jr and Yo La Tengo "
     "followed."},
    {"Novelty",
     "Novelty music is made for laughs or surprise, built on a gimmick, a running joke or an "
     "unusual sound. Spike Jones, Sheb Wooley's The Purple People Eater and the parodies of Weird "
     "Al Yankovic show its range."},
    {"Nu Breaks",
     "Nu breaks, also called nu skool breaks, is a British breakbeat style of the late 1990s and "
     "2000s, with tough basslines and electro touches. Adam Freeland, Rennie Pilgrem and the Plump "
     "DJs led its scene."},
    {"Orchestral",
     "Orchestral music is written for the full symphony orchestra. It takes in symphonies, "
     "concertos, overtures and tone poems, from Haydn and Beethoven to Mahler."},
    {"Pop",
     "Pop music is popular music aimed at the widest audience, built on catchy melodies, memorable "
     "hooks and verse-chorus songs. From the Beatles and Michael Jackson to Madonna and Taylor "
     "Swift, it shapes the sound of each era."},
    {"Pop Punk",
     "Pop punk pairs the speed and energy of punk rock with catchy melodies and sing-along "
     "choruses. The Buzzcocks and the Ramones were its forerunners, and Green Day, Blink-182 and "
     "Paramore brought it to the mainstream."},
    {"Pop-Rap",
     "Pop-rap combines hip-hop rhythms and rapping with pop melodies and hooks, aimed at radio and "
     "a broad audience. MC Hammer and Will Smith topped the charts around 1990, and Drake and "
     "Nicki Minaj carried it forward."},
    {"Pop/Rock",
     "Pop and rock together make up the broad mainstream of popular music since the 1950s, from "
     "rock and roll to punk, metal, indie and modern pop. The Beatles and the Rolling Stones stand "
     "at its heart."},
    {"Post-Grunge",
     "Post-grunge keeps the heavy guitars and brooding mood of grunge while smoothing it into "
     "radio-friendly rock. It dominated rock radio in the late 1990s and 2000s with Bush, Creed, "
     "Nickelback and the Foo Fighters."},
    {"Post-Hardcore",
     "Post-hardcore takes the intensity of hardcore punk in more complex, dynamic and experimental "
     "directions. Hüsker Dü and Fugazi led it in the 1980s, and At the Drive-In, Refused and "
     "Thursday carried it forward."},
    {"Post-Punk",
     "Post-punk emerged in the late 1970s as bands took punk's energy in experimental directions, "
     "drawing on dub, funk and electronics. Joy Division, Wire, Siouxsie and the Banshees and Gang "
     "of Four led the way."},
    {"Post-Rock",
     "Post-rock uses rock instruments for texture and atmosphere rather than riffs and songs, in "
     "long instrumental pieces that build to crescendos. Talk Talk and Slint foreshadowed it, and "
     "Mogwai and Sigur Rós defined it."},
    {"Prog-Rock",
     "Progressive rock expands rock with long compositions, complex time signatures, virtuoso "
     "playing and ideas from classical music and jazz. It flourished in 1970s Britain with Yes, "
     "Genesis, King Crimson and Pink Floyd."},
    {"Progressive House",
     "Progressive house is a melodic, slowly building form of house with layered synths and long, "
     "hypnotic arrangements. It grew in Britain in the early 1990s with Sasha, John Digweed and "
     "Leftfield, and later Eric Prydz."},
    {"Progressive Metal",
     "Progressive metal combines the power of heavy metal with the complex structures, odd time "
     "signatures and virtuosity of progressive rock. Queensrÿche, Dream Theater, Opeth and Tool "
     "are among its best-known bands."},
    {"Progressive Trance",
     "Progressive trance is a deeper, more gradual form of trance, with long builds, subtle "
     "melodies and layered textures. It took shape in the mid-1990s, and BT and Paul Oakenfold are "
     "among its names."},
    {"Psychedelic Pop",
     "Psychedelic pop wraps pop melodies in the studio effects of psychedelia: backwards tapes, "
     "phasing, sitars and dreamy harmonies. It bloomed in 1966 and 1967 with the Beatles, the "
     "Beach Boys and the Zombies."},
    {"Psychedelic/Garage",
     "Psychedelic and garage rock cover the raw, amateur rock bands of the mid-1960s and the "
     "mind-expanding sounds that grew alongside them. The Sonics, the 13th Floor Elevators and the "
     "Seeds are among its classic names."},
    {"Psytrance",
     "Psytrance, or psychedelic trance, is fast, hypnotic trance with rolling basslines and "
     "squelching synth patterns. It grew from Goa trance in the mid-1990s, with Infected Mushroom "
     "and Astrix among its best-known acts."},
    {"Punk",
     "Punk rock is fast, loud and stripped-down rock with short songs, simple chords and a "
     "do-it-yourself attitude. It exploded in 1976 and 1977 with the Ramones in New York and the "
     "Sex Pistols and the Clash in London."},
    {"Punk/New Wave",
     "Punk and new wave cover the upheaval of the late 1970s, when punk's raw energy and the more "
     "melodic, art-minded new wave that followed swept aside rock's excesses. The Ramones, the Sex "
     "Pistols and Blondie led the charge."},
    {"R&B",
     "R&B, short for rhythm and blues, began in the 1940s as African American popular music with a "
     "strong backbeat. It grew into soul, funk and the contemporary R&B of today, from Ray Charles "
     "to Beyoncé."},
    {"Ragga",
     "Ragga is a form of dancehall reggae driven by digital rhythms, which began with the "
     "computerised Sleng Teng riddim in 1985. Shabba Ranks and Buju Banton gave it its rough "
     "vocals, and it fed into jungle."},
    {"Rap",
     "Rap, or hip-hop, began in the Bronx in the 1970s, when DJs looped breakbeats at block "
     "parties and MCs rhymed over them. From Grandmaster Flash and Run-DMC to Jay-Z and Kendrick "
     "Lamar, it grew into a worldwide culture."},
    {"Rap-Metal",
     "Rap-metal fuses heavy metal guitar riffs with rapped vocals and hip-hop rhythms. Anthrax and "
     "Public Enemy's Bring the Noise paved the way, and Rage Against the Machine and Limp Bizkit "
     "made it a force in the 1990s."},
    {"Rap-Rock",
     "Rap-rock blends rapped vocals with the instruments and energy of rock. Run-DMC's Walk This "
     "Way with Aerosmith opened the door, and the Beastie Boys and Linkin Park followed."},
    {"Rave",
     "Rave music is the fast, energetic breakbeat and hardcore dance music of Britain's warehouse "
     "and field parties of the early 1990s. Stabbing synths and sped-up vocals marked the Prodigy "
     "and SL2, and it led on to jungle."},
    {"Reggae",
     "Reggae emerged in Jamaica in the late 1960s from ska and rocksteady, with an off-beat guitar "
     "skank, heavy bass and Rastafarian themes. Bob Marley and the Wailers and Toots and the "
     "Maytals took it around the world. Its offshoots include dub and dancehall."},
    {"Reggaeton",
     "Reggaeton is a Latin urban style that grew in Puerto Rico and Panama in the 1990s, built on "
     "the dembow rhythm with Spanish rap and song. Daddy Yankee's Gasolina took it global, and Bad "
     "Bunny and J Balvin made it huge."},
    {"Religious",
     "Religious music is made for worship, devotion and spiritual reflection, from hymns, chants "
     "and gospel to contemporary Christian music. It spans many faiths and traditions, from "
     "Gregorian chant to Sufi qawwali."},
    {"Rock & Roll",
     "Rock and roll arose in the United States in the early 1950s from rhythm and blues, country "
     "and gospel. Chuck Berry, Little Richard, Elvis Presley and Buddy Holly made it a youth "
     "phenomenon."},
    {"Samba",
     "Samba is Brazil's national music and dance, with Afro-Brazilian roots in Bahia and Rio de "
     "Janeiro and a lively two-four rhythm. It fills the Rio carnival every year, and Cartola and "
     "Clara Nunes are among its masters."},
    {"Shibuya-Kei",
     "Shibuya-kei is a stylish, eclectic Japanese pop movement of the 1990s named after Tokyo's "
     "Shibuya district, mixing 1960s pop, bossa nova and lounge. Pizzicato Five, Flipper's Guitar "
     "and Cornelius led the style."},
    {"Shoegaze",
     "Shoegaze is a British style of the late 1980s and early 1990s, with swirling walls of guitar "
     "and buried vocals, named for players staring at their pedals. My Bloody Valentine, Slowdive "
     "and Ride defined it."},
    {"Singer/Songwriter",
     "Singer-songwriters write and perform their own songs, usually with a guitar or piano, "
     "putting personal lyrics first. Joni Mitchell, James Taylor, Carole King and Leonard Cohen "
     "made it a defining form of the 1970s."},
    {"Sludge Metal",
     "Sludge metal mixes the slow, heavy riffs of doom metal with the aggression and abrasive "
     "sound of hardcore punk. The Melvins were its forerunners, and New Orleans bands such as "
     "Eyehategod and Crowbar shaped it."},
    {"Soft Rock",
     "Soft rock is gentle, melodic rock with smooth production and an emphasis on ballads and "
     "harmonies. It ruled the radio in the 1970s with Fleetwood Mac, the Eagles, the Carpenters, "
     "Bread and James Taylor."},
    {"Soul",
     "Soul music grew from gospel and rhythm and blues, with passionate vocals and strong grooves. "
     "Motown and Stax were its great labels, and Aretha Franklin, Otis Redding and Marvin Gaye its "
     "great voices."},
    {"Soundtracks",
     "Soundtracks gather the music of films, television and games, from orchestral scores to "
     "collections of songs. Bernard Herrmann, Ennio Morricone and John Williams made the film "
     "score a genre of its own."},
    {"Southern Rap",
     "Southern rap covers the hip-hop of the American South, from Miami bass and the chopped and "
     "screwed sound of Houston to Atlanta trap. OutKast, UGK, Three 6 Mafia and Lil Wayne made the "
     "South a centre of hip-hop."},
    {"Stage & Screen",
     "Stage and screen covers music written for theatre, film and television, from musicals and "
     "cast recordings to film scores. Its composers range from Rodgers and Hammerstein and Stephen "
     "Sondheim to John Williams."},
    {"Standards",
     "Standards are the classic popular songs of the Great American Songbook, written for "
     "Broadway, Hollywood and Tin Pan Alley. Gershwin, Cole Porter and Irving Berlin wrote them, "
     "and Frank Sinatra sang them."},
    {"Sunshine Pop",
     "Sunshine pop is bright, optimistic pop from the mid-to-late 1960s, with lush vocal harmonies "
     "and a carefree California feel. The Mamas & the Papas and the Association are among its "
     "best-known acts."},
    {"Surf",
     "Surf music is the sound of early 1960s Southern California, with reverb-drenched, twangy "
     "electric guitars and driving instrumentals, or close vocal harmonies. Dick Dale, the "
     "Ventures and the Beach Boys defined it."},
    {"Swing",
     "Swing is jazz with a buoyant, danceable rhythm, played mostly by big bands in the 1930s and "
     "1940s. Benny Goodman, Count Basie, Glenn Miller and Artie Shaw filled dance halls with it."},
    {"Symphony",
     "A symphony is an extended work for orchestra, usually in four movements, the central form of "
     "orchestral music since the 1700s. Haydn shaped it, and Beethoven, Brahms and Mahler wrote "
     "many of its best-known examples."},
    {"Synth Pop",
     "Synth-pop is pop music led by synthesizers, drum machines and sequencers, with catchy "
     "melodies and often cool, stylish vocals. It peaked in the 1980s with Depeche Mode, the Human "
     "League, Pet Shop Boys and Eurythmics."},
    {"Synthwave",
     "Synthwave is a retro electronic style that recreates the synthesizer sound of 1980s films "
     "and video games. It grew online in the late 2000s with Kavinsky, College and Perturbator, "
     "and gained fame with the film Drive."},
    {"Tech-House",
     "Tech-house combines the groove and warmth of house with the stripped-down, driving sound and "
     "machine textures of techno. It took shape in London in the mid-1990s, with DJs such as Terry "
     "Francis and Eddie Richards."},
    {"Techno",
     "Techno is a repetitive, machine-driven form of electronic dance music that began in Detroit "
     "in the mid-1980s. Juan Atkins, Derrick May and Kevin Saunderson created it, and Berlin's "
     "clubs made it a global force."},
    {"Trance",
     "Trance is a melodic form of electronic dance music with hypnotic, repeating phrases and "
     "euphoric breakdowns. It grew in Germany in the early 1990s, and Paul van Dyk, Tiësto and "
     "Armin van Buuren made it huge."},
    {"Trap (EDM)",
     "EDM trap fuses the rolling hi-hats, booming 808s and dark mood of Southern trap rap with the "
     "builds and drops of electronic dance music. Baauer, RL Grime and Flosstradamus made it a "
     "festival staple in the early 2010s."},
    {"Tribal House",
     "Tribal house is a percussion-heavy form of house music with layered drums and chants. It "
     "grew in the early 1990s with New York DJs such as Danny Tenaglia and Junior Vasquez."},
    {"Trip-Hop",
     "Trip-hop is a slow, atmospheric blend of hip-hop beats and electronic textures with soul, "
     "jazz and dub. It came out of Bristol in the early 1990s with Massive Attack, Portishead and "
     "Tricky."},
    {"Turntablism",
     "Turntablism treats turntables and a mixer as a musical instrument, through scratching and "
     "beat juggling. Grand Wizzard Theodore and Grandmaster Flash pioneered it, and DJ Qbert and "
     "Mix Master Mike raised it to an art."},
    {"UK Garage",
     "UK garage is a British dance style of the mid-to-late 1990s, with shuffling beats, chopped "
     "vocals and deep basslines. Speed garage and 2-step grew from it, and MJ Cole and Craig David "
     "were among its stars."},
    {"Vaporwave",
     "Vaporwave is an internet-born style of the early 2010s that slows and loops samples of 1980s "
     "muzak, smooth jazz and corporate pop. Floral Shoppe by Macintosh Plus defined it, and future "
     "funk and mallsoft grew from it."},
    {"Video Game Music",
     "Video game music runs from the chip sounds of early consoles to full orchestral and "
     "electronic scores for modern games. Koji Kondo, Nobuo Uematsu and Yoko Shimomura wrote "
     "themes that many players know by heart."},
    {"Vocal",
     "Vocal music puts the singer at the centre, above all the crooners and vocal groups of the "
     "1940s and 1950s. Bing Crosby, Frank Sinatra, Nat King Cole and the Andrews Sisters are among "
     "its classic voices."},
    {"Vocal Jazz",
     "Vocal jazz brings the voice into jazz, with singers who phrase like instrumentalists and "
     "improvise around the melody. Billie Holiday, Ella Fitzgerald, Sarah Vaughan and Betty Carter "
     "are among its greatest singers."},
    {"West Coast Rap",
     "West Coast rap is the hip-hop of California, known for funk-based beats and a laid-back "
     "delivery. Ice-T, NWA, Snoop Dogg and Tupac shaped it, and Kendrick Lamar carries it on."},
    {"Western European Traditions",
     "The music traditions of Western Europe range from French chanson and Italian song to the "
     "folk music of Ireland, Portuguese fado and Spanish flamenco. Many of them live on in both "
     "folk and popular forms."},
}};

// Walks the table once and compares each entry with the one before it. Neighbours are enough: if
// every node is strictly less than the next, the whole sequence is ascending and no two nodes can
// be equal, however far apart they stand. It has to stay constexpr, and so use only operations the
// compiler can evaluate, because the static_assert below calls it during compilation. It costs
// nothing at run time unless something also calls it there.
constexpr bool sortedAndDistinct() {
  // Starts at 1 because the body reads the entry at i - 1; starting at 0 would wrap the unsigned
  // index round to a huge value and read outside the array. A table of one entry would skip the
  // loop and count as sorted, which is right, since there is no pair to be out of order.
  for (std::size_t i = 1; i < kTexts.size(); ++i) {
    // The order is that of raw character values, not of a dictionary, so punctuation, spaces and
    // capitals decide places that may look odd. "EDM" comes before "Easy Listening" because 'D'
    // (0x44) is less than 'a' (0x61). "Pop", "Pop Punk", "Pop-Rap" and "Pop/Rock" stand in that
    // sequence because a prefix sorts first, then space (0x20), '-' (0x2D) and '/' (0x2F). The
    // strict comparison also turns away repeats: for two equal nodes neither is less than the
    // other, so the negated test is true and the function returns false.
    if (!(kTexts[i - 1].node < kTexts[i].node)) return false;
  }
  // Reached only when every neighbouring pair was strictly ascending. One bad pair anywhere has
  // already returned false, so there is no partial result and no hint of which pair failed;
  // whoever sees the build stop has to find the misplaced node by comparing the entry just added
  // or renamed with its two neighbours.
  return true;
}
// Turns the table's order into a condition for building, so a misplaced or repeated node can't
// reach the binary search, where it would make some lookups miss without any error. It also guards
// the declared size of 187. When an entry is removed but the number is kept, the array is filled
// up with an entry whose node is empty, which sorts before "Western European Traditions" and fails
// the check. When an entry is added without raising the number, the compiler rejects the surplus
// initialiser by itself. So adding a genre means placing it by byte order and changing the count.
static_assert(sortedAndDistinct(), "editorial genre texts must be sorted by node, without repeats");

}  // namespace genre_editorial
}  // namespace

// Gives access to the whole table without copying it; the array itself has internal linkage, so
// other source files can reach it only through functions such as this one. The span is a pointer
// and a length over an array with static storage, so it stays valid for as long as the program
// runs and the caller has nothing to release. The elements are const, so a caller can't disturb
// the order that the lookup needs. Iteration follows that same byte order, from "Acid House" to
// "Western European Traditions", which is not necessarily the order to show to a user.
std::span<const EditorialGenreText> genreEditorialTexts() { return genre_editorial::kTexts; }

// Finds the description for one node by binary search, which takes at most 8 node comparisons in
// the search for 187 entries, plus one equality test at the end. The match is exact: nothing is
// trimmed, case is not folded and other names for a genre are not tried, so "Techno" is found
// while "techno" and "Techno " are not. A node without an entry is an ordinary result, reported as
// an empty optional and not as an error, and callers have to test for it before using the value.
// Nothing is allocated on the way.
std::optional<std::string_view> genreEditorialText(std::string_view node) {
  // Bound as a reference so that the search runs on the static array itself. With plain auto, each
  // call would first copy all 187 entries into a local array just to read a few of them.
  const auto& texts = genre_editorial::kTexts;
  // Finds the first entry whose node is not less than the one asked for, which is either the match
  // or the place where it would be inserted. The entry and the key have different types, so the
  // lambda must take the entry first and the key second, the order in which lower_bound passes
  // them. Its comparison has to remain the same as the one in sortedAndDistinct. If one of them
  // changed, for example to ignore case, the compile-time check would no longer prove the order
  // that this search depends on, and existing nodes could be missed.
  auto it =
      std::lower_bound(texts.begin(), texts.end(), node,
                       [](const EditorialGenreText& e, std::string_view n) { return e.node < n; });
  // lower_bound gives a position even when nothing matches, so both tests are needed, and in this
  // order: the end iterator must not be dereferenced, and || stops before the second test when the
  // first is true. "Zydeco" is greater than the last node and ends at the first test. "Hip-Hop"
  // falls after "Hi-NRG" and lands on "House", so the second test rejects it. A bare prefix fails
  // the same way: "Indie" lands on "Indie Electronic", which is not equal. An empty node lands on
  // the first entry and is rejected too.
  if (it == texts.end() || it->node != node) return std::nullopt;
  // The returned view points to the table's string literal and not to the argument, so it stays
  // valid after the caller's node string is gone, and it can be kept without a copy. Its length
  // counts bytes, not letters: some texts hold names such as "Björk" or "João Gilberto", whose
  // accented letters take more than one byte in UTF-8. Code that shortens a text for display
  // therefore must not cut at an arbitrary byte.
  return it->text;
}

// Builds a new map from node to text on every call, with its own copy of each string. It suits a
// caller that wants to change, extend or hand on the data, since edits to the map never reach the
// table. For a single lookup, genreEditorialText is much cheaper: it searches in place, while this
// function makes a map node and two strings for each of the 187 entries first. Those allocations
// can throw std::bad_alloc, in which case the partly filled map is destroyed and the caller
// receives nothing.
std::map<std::string, std::string> genreEditorialTextMap() {
  // A local object and not a cached static one, so each caller gets a separate map, and calls from
  // several threads don't share any state that would need a lock. The price is that the full copy
  // is repeated every time, so code that needs the map often should keep the result.
  std::map<std::string, std::string> out;
  // Goes over the same span that outside callers see, so the map can't come to hold a different
  // set of genres from the one the other functions serve. A new table entry appears here with no
  // change to this loop. The reference avoids copying the entry itself; only the two strings made
  // from it below are new.
  for (const EditorialGenreText& t : genreEditorialTexts()) {
    // The explicit std::string conversions make owned copies, so the map doesn't depend on the
    // table's storage. emplace leaves an existing key as it is and reports that only through its
    // return value, which is ignored here. That loses nothing, because the compile-time check has
    // ruled out repeated nodes: every call inserts, and the map ends up with exactly as many
    // entries as the table. The map orders its std::string keys by the same character comparison,
    // so walking it gives the nodes in table order, and each new key belongs at the end.
    out.emplace(std::string(t.node), std::string(t.text));
  }
  // Returned by value, so ownership passes to the caller. The compiler either builds the map
  // directly in the caller's object or moves it there; the strings are not copied a second time.
  return out;
}

}  // namespace orvane::genres
