package main

// The posts routes of api-example, written as a Go service usually writes
// them (encoding/json, pgxpool), answering what api-example answers:
//
//	POST /v1/posts       {"title", "content", "user_id", "tags"} under
//	                     Content-Type application/json; tags may be left out
//	                     (none). 201 with Location: /v1/posts/{id} and the
//	                     post. 415 for another media type; 400 for a body
//	                     that is not one JSON object of those keys, each at
//	                     most once and of its type (null is no string); 422
//	                     naming the field for a title of 1 to 200 bytes, a
//	                     content of 1 to 10,000 bytes, at most 20 tags of 1
//	                     to 50 bytes, or a user_id that names no user.
//	GET /v1/posts/{id}   200 with the post; 404 when id is not a positive
//	                     64-bit decimal or names no post.
//
// A post: {"id", "content", "title", "user_id", "tags", "created_at",
// "updated_at"}, the times in RFC 3339 with the offset of the database
// session's TimeZone, as the service writes them. Errors:
// {"error": {"code", "message"}}, plus "field" on a 422.

import (
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"log"
	"mime"
	"net/http"
	"strconv"
	"time"
	"unicode/utf8"

	"github.com/jackc/pgconn"
	"github.com/jackc/pgx/v4"
	"github.com/jackc/pgx/v4/pgxpool"
)

// getPostSQL is PostStorage::Get's statement, byte for byte; createPostSQL
// (main.go) is PostStorage::Create's.
const getPostSQL = "SELECT id, content, title, user_id, tags, created_at, updated_at " +
	"FROM posts WHERE id = $1"

const (
	maxTitle    = 200
	maxContent  = 10000
	maxTags     = 20
	maxTag      = 50
	maxPostBody = 1 << 20
	// The foreign key a post's user_id must satisfy (schema.sql).
	userForeignKey = "posts_user_id_fkey"
)

type postRoutes struct {
	pool *pgxpool.Pool
	zone *time.Location // the sessions' TimeZone
}

// newPostRoutes reads the TimeZone the database's sessions write times in.
func newPostRoutes(ctx context.Context, pool *pgxpool.Pool) (*postRoutes, error) {
	var name string
	if err := pool.QueryRow(ctx, "SHOW TimeZone").Scan(&name); err != nil {
		return nil, fmt.Errorf("read the session's TimeZone: %w", err)
	}
	zone, err := time.LoadLocation(name)
	if err != nil {
		log.Printf("peer: TimeZone %q is not a zone Go knows (%v): times in the local zone", name, err)
		zone = time.Local
	}
	return &postRoutes{pool: pool, zone: zone}, nil
}

type post struct {
	ID        int64    `json:"id"`
	Content   string   `json:"content"`
	Title     string   `json:"title"`
	UserID    int64    `json:"user_id"`
	Tags      []string `json:"tags"`
	CreatedAt string   `json:"created_at"`
	UpdatedAt string   `json:"updated_at"`
}

type postInput struct {
	Title   string   `json:"title"`
	Content string   `json:"content"`
	UserID  int64    `json:"user_id"`
	Tags    []string `json:"tags"`
}

// The keys of postInput, as bits of a set.
const (
	keyTitle = 1 << iota
	keyContent
	keyUserID
	keyTags
)

func inputKey(name []byte) int {
	switch string(name) {
	case "title":
		return keyTitle
	case "content":
		return keyContent
	case "user_id":
		return keyUserID
	case "tags":
		return keyTags
	}
	return 0
}

// stamp writes t as the service does: RFC 3339 in the session's zone, the
// fraction without trailing zeros, the offset always as ±hh:mm (an offset
// with seconds, as old local mean times have, cut toward zero to the minute
// with the clock time moved to keep the instant).
func (rt *postRoutes) stamp(t time.Time) string {
	t = t.In(rt.zone)
	if _, off := t.Zone(); off%60 != 0 {
		t = t.In(time.FixedZone("", off/60*60))
	}
	return t.Format("2006-01-02T15:04:05.999999-07:00")
}

type apiError struct {
	status  int
	code    string
	message string
	field   string
}

type errorBody struct {
	Error struct {
		Code    string `json:"code"`
		Message string `json:"message"`
		Field   any    `json:"field,omitempty"`
	} `json:"error"`
}

// writeError: "field" names the field when there is one, and is null on a
// 422 that names none.
func writeError(w http.ResponseWriter, e apiError) {
	var body errorBody
	body.Error.Code, body.Error.Message = e.code, e.message
	if e.field != "" {
		body.Error.Field = e.field
	} else if e.status == http.StatusUnprocessableEntity {
		body.Error.Field = json.RawMessage("null")
	}
	writeJSON(w, e.status, &body)
}

// writeJSON answers with v as JSON, its length given.
func writeJSON(w http.ResponseWriter, status int, v any) {
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		panic(err)
	}
	body := bytes.TrimSuffix(buf.Bytes(), []byte{'\n'})
	h := w.Header()
	h["Content-Type"] = []string{"application/json"}
	h["Content-Length"] = []string{strconv.Itoa(len(body))}
	w.WriteHeader(status)
	_, _ = w.Write(body)
}

func notFound(w http.ResponseWriter) {
	writeError(w, apiError{http.StatusNotFound, "not_found", "no post with this id", ""})
}

func methodNotAllowed(w http.ResponseWriter, allow string) {
	w.Header().Set("Allow", allow)
	writeError(w, apiError{http.StatusMethodNotAllowed, "method_not_allowed",
		"this path answers " + allow + " only", ""})
}

func badRequest(code, message string) *apiError {
	return &apiError{http.StatusBadRequest, code, message, ""}
}

func invalid(field, code, message string) *apiError {
	return &apiError{http.StatusUnprocessableEntity, code, message, field}
}

// readInput decodes a body under the service's rules, stricter than
// encoding/json's: keys match exactly (not whatever their case), each at
// most once, no other key (DisallowUnknownFields), no null for a value, text
// in valid UTF-8 (never replaced), nothing after the object.
func readInput(body []byte) (postInput, int, *apiError) {
	var in postInput
	if !utf8.Valid(body) {
		return in, 0, badRequest("invalid_json", "the body is not valid UTF-8")
	}
	if err := json.Unmarshal(body, &in); err != nil {
		var typeErr *json.UnmarshalTypeError
		if errors.As(err, &typeErr) {
			if typeErr.Field == "" {
				return in, 0, badRequest("invalid_json", "the body must be a JSON object")
			}
			want := map[string]string{"title": "a string", "content": "a string",
				"user_id": "a 64-bit integer", "tags": "an array of strings"}[typeErr.Field]
			if want == "" {
				want = "of another type"
			}
			return in, 0, badRequest("wrong_type", typeErr.Field+" must be "+want)
		}
		return in, 0, badRequest("invalid_json", "the body is not JSON: "+err.Error())
	}
	seen, e := checkKeys(body)
	if e != nil {
		return in, 0, e
	}
	return in, seen, nil
}

// checkKeys walks the top-level object of a body json.Unmarshal accepted
// (so well formed) and returns the set of keys it holds.
func checkKeys(b []byte) (int, *apiError) {
	i := skipSpace(b, 0)
	if i >= len(b) || b[i] != '{' {
		return 0, badRequest("invalid_json", "the body must be a JSON object")
	}
	seen := 0
	for i = skipSpace(b, i+1); b[i] != '}'; i = skipSpace(b, i) {
		if b[i] == ',' {
			i = skipSpace(b, i+1)
		}
		end, escaped := stringEnd(b, i)
		name := b[i+1 : end-1]
		if escaped {
			var s string
			if err := json.Unmarshal(b[i:end], &s); err != nil {
				return 0, badRequest("invalid_json", "a key is not a string")
			}
			name = []byte(s)
		}
		key := inputKey(name)
		if key == 0 {
			return 0, badRequest("unknown_field", fmt.Sprintf("unknown field %q", name))
		}
		if seen&key != 0 {
			return 0, badRequest("duplicate_field", fmt.Sprintf("field %q given twice", name))
		}
		seen |= key
		i = skipSpace(b, skipSpace(b, end)+1) // past ':'
		if b[i] == 'n' {
			return 0, badRequest("wrong_type", fmt.Sprintf("%s may not be null", name))
		}
		i = skipValue(b, i)
	}
	return seen, nil
}

func skipSpace(b []byte, i int) int {
	for i < len(b) && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r') {
		i++
	}
	return i
}

// stringEnd: b[i] opens a string; the index past its closing quote, and
// whether it holds an escape.
func stringEnd(b []byte, i int) (int, bool) {
	escaped := false
	for i++; i < len(b); i++ {
		switch b[i] {
		case '\\':
			escaped = true
			i++
		case '"':
			return i + 1, escaped
		}
	}
	return i, escaped
}

// skipValue: the index past the value that starts at b[i].
func skipValue(b []byte, i int) int {
	depth := 0
	for i < len(b) {
		switch b[i] {
		case '"':
			i, _ = stringEnd(b, i)
			if depth == 0 {
				return i
			}
			continue
		case '{', '[':
			depth++
		case '}', ']':
			if depth == 0 {
				return i
			}
			depth--
			if depth == 0 {
				return i + 1
			}
		case ',', ' ', '\t', '\n', '\r':
			if depth == 0 {
				return i
			}
		}
		i++
	}
	return i
}

// validate applies the limits of a post, in the order of its fields.
func validate(in *postInput, seen int) *apiError {
	switch {
	case seen&keyTitle == 0 || in.Title == "":
		return invalid("title", "required", "title is required")
	case len(in.Title) > maxTitle:
		return invalid("title", "too_long", fmt.Sprintf("title is longer than %d bytes", maxTitle))
	case seen&keyContent == 0 || in.Content == "":
		return invalid("content", "required", "content is required")
	case len(in.Content) > maxContent:
		return invalid("content", "too_long", fmt.Sprintf("content is longer than %d bytes", maxContent))
	case seen&keyUserID == 0:
		return invalid("user_id", "required", "user_id is required")
	case len(in.Tags) > maxTags:
		return invalid("tags", "too_many", fmt.Sprintf("more than %d tags", maxTags))
	}
	for _, tag := range in.Tags {
		if tag == "" {
			return invalid("tags", "required", "a tag is empty")
		}
		if len(tag) > maxTag {
			return invalid("tags", "too_long", fmt.Sprintf("a tag is longer than %d bytes", maxTag))
		}
	}
	return nil
}

func (rt *postRoutes) create(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		methodNotAllowed(w, http.MethodPost)
		return
	}
	if media, _, err := mime.ParseMediaType(r.Header.Get("Content-Type")); err != nil ||
		media != "application/json" {
		writeError(w, apiError{http.StatusUnsupportedMediaType, "unsupported_media_type",
			"the body must be application/json", ""})
		return
	}
	body, err := io.ReadAll(http.MaxBytesReader(w, r.Body, maxPostBody))
	if err != nil {
		var tooLarge *http.MaxBytesError
		if errors.As(err, &tooLarge) {
			writeError(w, apiError{http.StatusRequestEntityTooLarge, "body_too_large",
				"the body is larger than " + strconv.Itoa(maxPostBody) + " bytes", ""})
			return
		}
		panic(http.ErrAbortHandler)
	}
	in, seen, e := readInput(body)
	if e == nil {
		e = validate(&in, seen)
	}
	if e != nil {
		writeError(w, *e)
		return
	}
	if in.Tags == nil {
		in.Tags = []string{}
	}

	p := post{Content: in.Content, Title: in.Title, UserID: in.UserID, Tags: in.Tags}
	var created, updated time.Time
	err = rt.pool.QueryRow(r.Context(), createPostSQL, p.Title, p.Content, p.UserID, p.Tags).
		Scan(&p.ID, &created, &updated)
	if err != nil {
		var pgErr *pgconn.PgError
		if errors.As(err, &pgErr) && pgErr.Code == "23503" && pgErr.ConstraintName == userForeignKey {
			writeError(w, *invalid("user_id", "unknown_user", "user_id names no user"))
			return
		}
		fail(w, fmt.Errorf("create post: %w", err))
		return
	}
	p.CreatedAt, p.UpdatedAt = rt.stamp(created), rt.stamp(updated)
	w.Header()["Location"] = []string{"/v1/posts/" + strconv.FormatInt(p.ID, 10)}
	writeJSON(w, http.StatusCreated, &p)
}

// postID reads a positive 64-bit decimal of ASCII digits (no sign).
func postID(s string) (int64, bool) {
	if s == "" {
		return 0, false
	}
	for i := 0; i < len(s); i++ {
		if s[i] < '0' || s[i] > '9' {
			return 0, false
		}
	}
	id, err := strconv.ParseInt(s, 10, 64)
	return id, err == nil && id > 0
}

func (rt *postRoutes) get(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodGet {
		methodNotAllowed(w, http.MethodGet)
		return
	}
	id, ok := postID(r.URL.Path[len("/v1/posts/"):])
	if !ok {
		notFound(w)
		return
	}
	var p post
	var created, updated time.Time
	err := rt.pool.QueryRow(r.Context(), getPostSQL, id).
		Scan(&p.ID, &p.Content, &p.Title, &p.UserID, &p.Tags, &created, &updated)
	if errors.Is(err, pgx.ErrNoRows) {
		notFound(w)
		return
	}
	if err != nil {
		fail(w, fmt.Errorf("get post: %w", err))
		return
	}
	if p.Tags == nil {
		p.Tags = []string{}
	}
	p.CreatedAt, p.UpdatedAt = rt.stamp(created), rt.stamp(updated)
	writeJSON(w, http.StatusOK, &p)
}
