// Command peer is the Go counterpart of bench_server's database routes,
// measured beside it by bench/db/run.sh: net/http with a pgxpool of the same
// size, the same SQL against the same schema, and the same request stages in
// front (request id, client address, one request-log line per request
// written to standard output with one write, recovery, a 60-second deadline).
//
//	GET /bench/post        INSERT INTO posts ... RETURNING, as PostStorage::Create
//	GET /bench/select1     SELECT 1
//	GET /v1/health         "Good" (the script's readiness probe)
//	POST /v1/posts         the JSON route of api-example (posts.go)
//	GET /v1/posts/{id}     the same, reading one post
//
// Settings from the environment, as bench_server reads them: ADDR (default
// 127.0.0.1:0), DB_DSN, DB_MAX_OPEN_CONNS (30). The schema must already be in
// the database. Prints "peer: listening on 127.0.0.1:PORT" on standard error
// once bound.
//
// Built offline in GOPATH mode against Debian's packaged pgx v4:
//
//	GOPATH=/usr/share/gocode GO111MODULE=off go build -o peer ./bench/db/peer
package main

import (
	"context"
	"crypto/rand"
	"encoding/base64"
	"errors"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync/atomic"
	"time"

	"github.com/jackc/pgx/v4/pgxpool"
)

// The statements bench_server runs, byte for byte.
const (
	createPostSQL = "INSERT INTO posts (title, content, user_id, tags) " +
		"VALUES ($1, $2, $3, $4::text[]) " +
		"RETURNING id, created_at, updated_at"
	createUserSQL = "INSERT INTO users (username, email, password_hash) " +
		"VALUES ($1, $2, $3) RETURNING id, created_at"
	select1SQL = "SELECT 1"

	requestTimeLimit = 60 * time.Second
)

// Loopback and private ranges, as the service trusts by default.
var trustedProxies = mustParseCIDRs("127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12",
	"192.168.0.0/16", "fc00::/7")

func mustParseCIDRs(list ...string) []*net.IPNet {
	nets := make([]*net.IPNet, 0, len(list))
	for _, c := range list {
		_, n, err := net.ParseCIDR(c)
		if err != nil {
			panic(err)
		}
		nets = append(nets, n)
	}
	return nets
}

type ctxKey int

const requestIDKey ctxKey = 0

// --- request stages ----------------------------------------------------------

type stage func(http.Handler) http.Handler

func chain(h http.Handler, stages ...stage) http.Handler {
	for i := len(stages) - 1; i >= 0; i-- {
		h = stages[i](h)
	}
	return h
}

// requestIDs numbers requests after a prefix of the host name and ten random
// characters, like the service: "host/AbCdEfGhIj-000001".
type requestIDs struct {
	prefix string
	n      atomic.Uint64
}

func newRequestIDs() *requestIDs {
	host, err := os.Hostname()
	if err != nil || host == "" {
		host = "localhost"
	}
	var chars string
	for len(chars) < 10 {
		b := make([]byte, 12)
		if _, err := rand.Read(b); err != nil {
			panic(err)
		}
		chars = strings.NewReplacer("+", "", "/", "").Replace(base64.StdEncoding.EncodeToString(b))
	}
	return &requestIDs{prefix: host + "/" + chars[:10]}
}

func (ids *requestIDs) stage(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		id := r.Header.Get("X-Request-Id")
		if id == "" {
			id = fmt.Sprintf("%s-%06d", ids.prefix, ids.n.Add(1))
		}
		next.ServeHTTP(w, r.WithContext(context.WithValue(r.Context(), requestIDKey, id)))
	})
}

func trusted(remoteAddr string) bool {
	host, _, err := net.SplitHostPort(remoteAddr)
	if err != nil {
		host = remoteAddr
	}
	ip := net.ParseIP(host)
	if ip == nil {
		return false
	}
	for _, n := range trustedProxies {
		if n.Contains(ip) {
			return true
		}
	}
	return false
}

func resolveClientAddress(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if trusted(r.RemoteAddr) {
			ip := r.Header.Get("True-Client-IP")
			if ip == "" {
				ip = r.Header.Get("X-Real-IP")
			}
			if ip == "" {
				ip, _, _ = strings.Cut(r.Header.Get("X-Forwarded-For"), ",")
			}
			if net.ParseIP(ip) != nil {
				r2 := *r
				r2.RemoteAddr = ip
				r = &r2
			}
		}
		next.ServeHTTP(w, r)
	})
}

// recorder keeps the status and body size for the request log.
type recorder struct {
	http.ResponseWriter
	status int
	bytes  int
}

func (rec *recorder) WriteHeader(code int) {
	if rec.status == 0 {
		rec.status = code
	}
	rec.ResponseWriter.WriteHeader(code)
}

func (rec *recorder) Write(b []byte) (int, error) {
	if rec.status == 0 {
		rec.status = http.StatusOK
	}
	n, err := rec.ResponseWriter.Write(b)
	rec.bytes += n
	return n, err
}

// escape keeps request fields on their line: quotes, backslashes, controls
// and bytes outside ASCII become escapes.
func escape(b *strings.Builder, s string) {
	const hex = "0123456789abcdef"
	for i := 0; i < len(s); i++ {
		c := s[i]
		switch {
		case c == '"' || c == '\\':
			b.WriteByte('\\')
			b.WriteByte(c)
		case c < 0x20 || c >= 0x7f:
			b.WriteString(`\x`)
			b.WriteByte(hex[c>>4])
			b.WriteByte(hex[c&0xf])
		default:
			b.WriteByte(c)
		}
	}
}

// logRequest writes one line per request in the service's shape:
//
//	2006/01/02 15:04:05 [id] "GET http://host/path HTTP/1.1" from addr - 200 3B in 1.2ms
func logRequest(requests *log.Logger) stage {
	return func(next http.Handler) http.Handler {
		return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			var line strings.Builder
			line.Grow(160)
			if id, _ := r.Context().Value(requestIDKey).(string); id != "" {
				line.WriteByte('[')
				escape(&line, id)
				line.WriteString("] ")
			}
			line.WriteByte('"')
			escape(&line, r.Method)
			if r.TLS != nil {
				line.WriteString(" https://")
			} else {
				line.WriteString(" http://")
			}
			escape(&line, r.Host)
			escape(&line, r.RequestURI)
			line.WriteByte(' ')
			line.WriteString(r.Proto)
			line.WriteString("\" from ")
			escape(&line, r.RemoteAddr)
			line.WriteString(" - ")

			rec := &recorder{ResponseWriter: w}
			start := time.Now()
			defer func() {
				status := rec.status
				if status == 0 {
					status = http.StatusOK
				}
				fmt.Fprintf(&line, "%03d %dB in %v", status, rec.bytes, time.Since(start))
				requests.Print(line.String())
			}()
			next.ServeHTTP(rec, r)
		})
	}
}

func recoverFailures(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		defer func() {
			if v := recover(); v != nil {
				if v == http.ErrAbortHandler {
					panic(v)
				}
				log.Printf("peer: %s %s: %v", r.Method, r.URL.Path, v)
				w.WriteHeader(http.StatusInternalServerError)
			}
		}()
		next.ServeHTTP(w, r)
	})
}

func limitRequestTime(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		ctx, cancel := context.WithTimeout(r.Context(), requestTimeLimit)
		defer cancel()
		next.ServeHTTP(w, r.WithContext(ctx))
		if errors.Is(ctx.Err(), context.DeadlineExceeded) {
			w.WriteHeader(http.StatusGatewayTimeout)
		}
	})
}

// --- routes ------------------------------------------------------------------

type routes struct {
	pool   *pgxpool.Pool
	userID int64 // the author of every post
}

func fail(w http.ResponseWriter, err error) {
	w.WriteHeader(http.StatusInternalServerError)
	_, _ = w.Write([]byte(err.Error()))
}

// post stores the same row as bench_server's /bench/post.
func (rt *routes) post(w http.ResponseWriter, r *http.Request) {
	var id int64
	var created, updated time.Time
	err := rt.pool.QueryRow(r.Context(), createPostSQL, "bench", "a post written by bench_server",
		rt.userID, []string{"bench", "tasks"}).Scan(&id, &created, &updated)
	if err != nil {
		fail(w, fmt.Errorf("create post: %w", err))
		return
	}
	_, _ = w.Write([]byte(strconv.FormatInt(id, 10)))
}

func (rt *routes) select1(w http.ResponseWriter, r *http.Request) {
	var one int32
	if err := rt.pool.QueryRow(r.Context(), select1SQL).Scan(&one); err != nil {
		fail(w, err)
		return
	}
	_, _ = w.Write([]byte(strconv.FormatInt(int64(one), 10)))
}

func health(w http.ResponseWriter, _ *http.Request) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	_, _ = w.Write([]byte("Good"))
}

func getenv(name, fallback string) string {
	if v, ok := os.LookupEnv(name); ok && v != "" {
		return v
	}
	return fallback
}

func main() {
	log.SetFlags(log.LstdFlags)
	maxConns, err := strconv.Atoi(getenv("DB_MAX_OPEN_CONNS", "30"))
	if err != nil || maxConns < 1 {
		log.Fatalf("peer: DB_MAX_OPEN_CONNS: not a positive number")
	}
	cfg, err := pgxpool.ParseConfig(os.Getenv("DB_DSN"))
	if err != nil {
		log.Fatalf("peer: DB_DSN: %v", err)
	}
	cfg.MaxConns = int32(maxConns)
	cfg.MinConns = 0

	ctx := context.Background()
	pool, err := pgxpool.ConnectConfig(ctx, cfg)
	if err != nil {
		log.Fatalf("peer: %v", err)
	}
	defer pool.Close()

	// The author of the posts, under a name unique across runs.
	name := fmt.Sprintf("go-peer-%d-%d", os.Getpid(), time.Now().UnixNano())
	rt := &routes{pool: pool}
	var created time.Time
	if err := pool.QueryRow(ctx, createUserSQL, name, name+"@bench.invalid",
		"no login: the author of benchmark posts").Scan(&rt.userID, &created); err != nil {
		log.Fatalf("peer: create the author: %v", err)
	}

	mux := http.NewServeMux()
	mux.HandleFunc("/bench/post", rt.post)
	mux.HandleFunc("/bench/select1", rt.select1)
	mux.HandleFunc("/v1/health", health)
	posts, err := newPostRoutes(ctx, pool)
	if err != nil {
		log.Fatalf("peer: %v", err)
	}
	mux.HandleFunc("/v1/posts", posts.create)
	mux.HandleFunc("/v1/posts/", posts.get)
	requests := log.New(os.Stdout, "", log.LstdFlags)
	handler := chain(mux, newRequestIDs().stage, resolveClientAddress, logRequest(requests),
		recoverFailures, limitRequestTime)

	ln, err := net.Listen("tcp", getenv("ADDR", "127.0.0.1:0"))
	if err != nil {
		log.Fatalf("peer: %v", err)
	}
	log.Printf("peer: listening on %s", ln.Addr())
	err = (&http.Server{Handler: handler}).Serve(ln)
	log.Fatalf("peer: %v", err)
}
